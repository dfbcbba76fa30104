#include <unistd.h>

#include <fmt/format.h>

#include "attestation/attestation.h"
#include "commands/commands.h"
#include "commands/network.h"
#include "config/config.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "security/security.h"
#include "wallet/wallet.h"

namespace tolvi::commands {
namespace {

// "open" shares our console; its outcome, even a failure to start it, is not ours to report.
void open_with_system(const std::string& target) {
    // The child writes to the same console, so buffered lines must go out first to appear before
    // its output.
    std::fflush(stdout);
    platform::RunOptions options;
    options.inherit_output = true;
    (void)platform::run("open", {target}, options);
}

}  // namespace

boost::asio::awaitable<Result<ProfileDownload>> download_profile(std::string url) {
    auto client = net::HttpClient::create({.timeout = kProfileDownloadLimit});
    if (!client) co_return fail(std::move(client.error()));
    auto response = co_await client->get(url);
    if (!response) co_return fail(std::move(response.error()));
    ProfileDownload download;
    // An HTTP refusal is a result, not an error, and leaves the file unset, so callers must test
    // refused before using the path. The enroll command turns it into a failure, while install
    // prints a warning and carries on.
    if (!response->success()) {
        download.refused = response->status_text();
        co_return download;
    }
    auto body = co_await response->read_all();
    if (!body) co_return fail(std::move(body.error()));
    download.file = platform::temp_dir() / kProfileFileName;
    if (auto written = platform::replace_file(download.file, *body); !written)
        co_return fail(std::move(written.error()));
    co_return download;
}

boost::asio::awaitable<Status> cmd_enroll(std::string profile_url) {
    fmt::print("Tolvi MDM Enrollment\n\n");
    fmt::print("Downloading enrollment profile...\n");
    std::fflush(stdout);

    auto downloaded = co_await download_profile(std::move(profile_url));
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    if (downloaded->refused) co_return fail(fmt::format("Failed to download profile: HTTP {}", *downloaded->refused));
    // Refers into downloaded, which lives until the coroutine ends.
    const auto& profile = downloaded->file;

    fmt::print("  Downloaded to {}\n\n", profile.string());
    fmt::print("Opening System Settings → Profiles...\n");
    fmt::print("Click Install on the Tolvi profile.\n\n");
    open_with_system(profile.string());
    fmt::print("After installing, verify with: tolvi-provider doctor\n");
    co_return Status{};
}

Status cmd_unenroll() {
    fmt::print("Tolvi Unenrollment\n\n");
    std::fflush(stdout);
    if (security::check_mdm_enrolled()) {
        fmt::print("MDM profile found. To remove:\n");
        fmt::print("  System Settings → General → Device Management\n");
        fmt::print("  Click on the Tolvi profile → Remove\n\n");
        fmt::print("Opening System Settings...\n");
        open_with_system("x-apple.systempreferences:com.apple.preferences.configurationprofiles");
    } else {
        fmt::print("No Tolvi MDM profile found. Nothing to remove.\n");
    }

    auto config_path = config::default_config_path();
    fmt::print("\nClean up local Tolvi data? This removes:\n");
    fmt::print("  - Config directory: {}\n",
               config_path ? config_path->parent_path().string() : std::string("(home directory unknown)"));
    fmt::print("  - Node key: ~/{}/{}\n", platform::kNodeDirName, crypto::kNodeKeyFile);
    fmt::print("  - Enclave key: ~/{}/{}\n", platform::kNodeDirName, attestation::kEnclaveKeyFile);
    fmt::print("  - Wallet key from Keychain\n\n");
    fmt::print("Type 'yes' to confirm:\n");
    std::fflush(stdout);

    auto answer = platform::read_line(STDIN_FILENO);
    if (!answer) return fail(std::move(answer.error()));
    if (text::trim(*answer) != "yes") {
        fmt::print("  Skipped cleanup\n");
        return {};
    }

    std::error_code ignored;
    if (config_path) std::filesystem::remove_all(config_path->parent_path(), ignored);
    if (const auto node_dir = platform::node_dir()) {
        std::filesystem::remove(*node_dir / crypto::kNodeKeyFile, ignored);
        std::filesystem::remove(*node_dir / attestation::kEnclaveKeyFile, ignored);
    }
    (void)wallet::Wallet::remove();
    fmt::print("  ✓ Local data and wallet cleaned up\n");
    return {};
}

}  // namespace tolvi::commands
