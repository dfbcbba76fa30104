// install: from a fresh Mac to a serving node in six steps.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/network.h"
#include "config/config.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "defaults.h"
#include "hardware/hardware.h"
#include "models/catalogue.h"
#include "models/models.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "security/security.h"
#include "wallet/wallet.h"

namespace tolvi::commands {

namespace {

void say(const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

// Runs a set-up program on our console; only whether it started and succeeded matters.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
    std::fflush(stdout);
    platform::RunOptions options;
    options.inherit_output = true;
    options.timeout = std::nullopt;  // downloads and installs take as long as they take
    auto out = platform::run(program, args, options);
    return out && out->success();
}

// Step 2: configuration, node key and wallet, each created on first use.
Status prepare_local_state(const hardware::HardwareInfo& hw) {
    auto config_file = config::create_if_missing(hw);
    if (!config_file) return fail(std::move(config_file.error()));
    auto key_path = crypto::default_key_path();
    if (!key_path) return fail(std::move(key_path.error()));
    if (auto key = crypto::NodeKeyPair::load_or_generate(*key_path); !key) return fail(std::move(key.error()));
    auto wallet = wallet::Wallet::load_or_create();
    if (!wallet) return fail(std::move(wallet.error()));
    say(fmt::format("  ✓ Config: {}", config_file->path.string()));
    say(fmt::format("  ✓ Node key: {}", key_path->string()));
    say(wallet->store == wallet::Store::File ? fmt::format("  ✓ Wallet: {} (stored in {})", wallet->address,
                                                           wallet::wallet_file_path().value_or("").string())
                                             : fmt::format("  ✓ Wallet: {} (stored in Keychain)", wallet->address));
    return {};
}

// Step 3: download the enrollment profile and let the operator install it, unless enrolled.
boost::asio::awaitable<Status> enroll_in_mdm(const std::string& profile_url) {
    if (security::check_mdm_enrolled()) {
        say("  ✓ Already enrolled in MDM — skipping");
        co_return Status{};
    }
    say("  Downloading enrollment profile...");
    auto downloaded = co_await download_profile(profile_url);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    if (downloaded->refused) {
        say(fmt::format("  ⚠ Could not download profile (HTTP {}). Skipping MDM enrollment.", *downloaded->refused));
        say("    You can enroll later: tolvi-provider enroll");
        co_return Status{};
    }
    const auto& profile = downloaded->file;
    say("  Opening enrollment profile...");
    say("  Install it in System Settings → General → Device Management");
    say("  (Only queries security status — no access to personal data)");
    say("");
    (void)run_tool("open", {profile.string()});
    say("  Press Enter after installing (or to skip)...");
    if (auto line = platform::read_line(STDIN_FILENO); !line) co_return fail(std::move(line.error()));
    co_return Status{};
}

bool is_downloaded(const std::vector<models::ModelInfo>& found, std::string_view id) {
    for (const auto& m : found) {
        if (m.id == id) return true;
    }
    return false;
}

// Step 4, first half: list what install offers and take the operator's choice (or --model).
Result<std::string> choose_model(const hardware::HardwareInfo& hw, const std::vector<models::ModelInfo>& found,
                                 const std::optional<std::string>& model_option) {
    const double available = static_cast<double>(hw.memory_available_gb);
    std::vector<const models::CatalogueEntry*> fitting;
    for (const auto& entry : models::catalogue()) {
        if (!entry.install_repository) continue;
        const bool fits = entry.memory_gb <= available;
        const char* status = is_downloaded(found, entry.install_repository) ? "✓ ready"
                             : fits                                         ? "  fits"
                                                                            : "✗ too large";
        const std::string number = fits ? std::to_string(fitting.size() + 1) : "-";
        if (fits) fitting.push_back(&entry);
        say(fmt::format("  [{}] {} {:>5.1f} GB  {:25} {}  {}", number, entry.display, entry.memory_gb,
                        entry.description, entry.label, status));
    }
    say("");

    if (model_option) return *model_option;
    if (fitting.empty()) return fail(fmt::format("No models fit in {} GB available memory", hw.memory_available_gb));
    const std::size_t n = fitting.size();
    say(fmt::format("  Select a model [1-{}] (or press Enter for [{}]):", n, n));
    auto answer = platform::read_line(STDIN_FILENO);
    if (!answer) return fail(std::move(answer.error()));
    std::size_t choice = n;
    if (auto k = text::parse_u64(text::trim(*answer))) choice = std::clamp<std::uint64_t>(*k, 1, n);
    const auto* chosen = fitting[choice - 1];
    say(fmt::format("  → Selected: {} ({})", chosen->display, chosen->install_repository));
    return std::string(chosen->install_repository);
}

// The HuggingFace hub's own download; says so when it worked. A python3 too old for current
// huggingface_hub is named first, once: pip gave it an old release.
bool download_from_huggingface(const std::string& model) {
    static bool python_checked = false;
    if (!python_checked) {
        python_checked = true;
        if (auto warning = old_python_warning()) say(*warning);
    }
    // The repository id goes into a single-quoted Python literal: escaped, so no --model text
    // can end the literal or change the program.
    const std::string hub_download = fmt::format(
        "from huggingface_hub import snapshot_download; snapshot_download('{}')", python_single_quoted(model));
    if (!run_tool("python3", {"-c", hub_download})) return false;
    say("  ✓ Model downloaded from HuggingFace");
    return true;
}

// Points refs/main at the snapshot folder `name`, as huggingface_hub does for a revision it
// downloaded: the servers resolve a repository id through that file, and without it they would
// fetch the whole model from the Hub again (or, offline, find nothing). The name is written
// without a line break: huggingface_hub reads the file's whole content as the folder's name.
void record_snapshot(const std::filesystem::path& repo, const std::string& name) {
    const auto ref = repo / "refs" / "main";
    std::error_code ec;
    std::filesystem::create_directories(ref.parent_path(), ec);
    std::string problem;
    if (ec) {
        problem = Error::from_code(ec).message();
    } else if (auto written = platform::write_own_file_atomically(ref, name, 0644); !written) {
        problem = written.error().message();
    }
    if (!problem.empty()) say(fmt::format("  ⚠ Could not write {}: {}", ref.string(), problem));
}

// Step 4, second half: the CDN first (its config.json over HTTPS, then the files through the S3
// interface), HuggingFace when the CDN cannot serve it. A failed download is reported, not fatal.
Status download_model(const std::string& model) {
    // The CDN keys an offered model by its repository name without the organisation; a model
    // install does not offer has no key there (empty).
    std::string short_name;
    for (const auto& entry : models::catalogue()) {
        if (entry.install_repository && model == entry.install_repository) {
            const std::string_view id = entry.install_repository;
            short_name = id.substr(id.find('/') + 1);
        }
    }
    say("  Downloading model from Tolvi CDN...");
    const auto hub = models::hub_cache_dir();
    if (!hub) return fail(hub.error());
    const auto repo = models::repo_dir(*hub, model);
    const auto snapshot = repo / "snapshots" / "main";
    std::error_code ec;
    std::filesystem::create_directories(snapshot, ec);
    if (ec) return fail(Error::from_code(ec));

    const std::string cdn_prefix = fmt::format("{}/{}/", defaults::kCdnBucket, short_name);
    if (!run_tool("curl", {"-fsSL", fmt::format("{}/{}/config.json", defaults::kCdnBaseUrl, short_name), "-o",
                           (snapshot / "config.json").string()})) {
        say("  Model not yet available on Tolvi CDN. Trying HuggingFace...");
        if (!download_from_huggingface(model)) {
            say("  ⚠ Could not download model. It may require HuggingFace authentication.");
            say("    Run: hf auth login");
            say("    Then: " + models::download_command(model));
        }
        return {};
    }
    if (run_tool("aws", {"s3", "sync", cdn_prefix, snapshot.string(), "--region", defaults::kCdnRegion,
                         "--no-sign-request"})) {
        say("  ✓ Model downloaded from Tolvi CDN");
        record_snapshot(repo, "main");
        return {};
    }
    say("  AWS CLI not available. Trying HuggingFace...");
    if (!download_from_huggingface(model)) {
        std::string shown = snapshot.string();
        if (const auto home = platform::home_dir(); home && shown.starts_with(home->string() + "/"))
            shown = "~/" + shown.substr(home->string().size() + 1);
        say("  ⚠ Could not download model. Download manually:");
        say(fmt::format("    aws s3 sync {} {}/ --no-sign-request", cdn_prefix, shown));
    }
    return {};
}

}  // namespace

boost::asio::awaitable<Status> cmd_install(std::string coordinator, std::string profile_url,
                                           std::optional<std::string> model_option) {
    say("╔══════════════════════════════════════════╗");
    say("║       Tolvi Provider Setup               ║");
    say("╚══════════════════════════════════════════╝");
    say("");

    say("Step 1/6: Detecting hardware...");
    auto hw = hardware::detect();
    if (!hw) co_return fail(std::move(hw.error()));
    say(fmt::format("  ✓ {} ({} GB RAM, {} GPU cores, {} GB/s bandwidth)", hw->chip_name, hw->memory_gb, hw->gpu_cores,
                    hw->memory_bandwidth_gbs));
    say("");

    say("Step 2/6: Initializing configuration...");
    if (auto prepared = prepare_local_state(*hw); !prepared) co_return prepared;
    say("");

    say("Step 3/6: MDM enrollment...");
    if (auto enrolled = co_await enroll_in_mdm(profile_url); !enrolled) co_return enrolled;

    say("");
    say("Step 4/6: Setting up inference model...");
    say(fmt::format("  Available memory: {} GB", hw->memory_available_gb));
    say("");
    const auto found = models::scan_models(*hw);
    auto model = choose_model(*hw, found, model_option);
    if (!model) co_return fail(std::move(model.error()));
    if (is_downloaded(found, *model)) {
        say(fmt::format("  ✓ Model already downloaded: {}", *model));
    } else if (auto downloaded = download_model(*model); !downloaded) {
        co_return downloaded;
    }

    say("");
    say("Step 5/6: Verifying security posture...");
    if (auto posture = security::verify_security_posture(); !posture) {
        say(fmt::format("  ✗ Security check failed: {}", posture.error()));
        co_return fail(fmt::format("Cannot serve with security checks failing: {}", posture.error()));
    }
    say("  ✓ SIP enabled, security checks passed");

    say("");
    say("Step 6/6: Starting provider...");
    say(fmt::format("  Coordinator: {}", coordinator));
    say(fmt::format("  Model: {}", *model));
    say("");
    say("╔══════════════════════════════════════════╗");
    say("║  Provider is online and earning!          ║");
    say("║  Press Ctrl+C to stop.                    ║");
    say("╚══════════════════════════════════════════╝");
    say("");
    ServeOptions serving;
    serving.coordinator = std::move(coordinator);
    serving.model = std::move(*model);
    co_return co_await cmd_serve(std::move(serving));
}

}  // namespace tolvi::commands
