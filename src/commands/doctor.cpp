#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attestation/attestation.h"
#include "backend/servers.h"
#include "commands/commands.h"
#include "commands/network.h"
#include "core/bounded_json.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"
#include "models/catalogue.h"
#include "models/models.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "security/security.h"

namespace tolvi::commands {
namespace {

// The helper serve would use, found where serve looks for it, and answering.
bool enclave_helper_available() {
    const auto helper = attestation::locate_enclave_helper();
    if (!helper) return false;
    const auto ran = platform::run(helper->string(), {"info"});
    // Both halves matter: the helper may not start at all, or may start and report failure.
    return ran && ran->success();
}

// The JSON text of a member as it stands: a number bare, a string quoted, null when missing.
std::string member_text(const nlohmann::json& body, const char* key) {
    // An array, a bare value or the null that stands in for unparsable text has no members to look
    // up, so it reads as "null" too.
    if (!body.is_object()) return "null";
    auto it = body.find(key);
    return it == body.end() ? "null" : it->dump();
}

}  // namespace

std::optional<std::string> old_python_warning() {
    auto ran = platform::run("python3", {"--version"});
    if (!ran || !ran->success()) return std::nullopt;
    // "Python 3.9.6"; interpreters before 3.4 wrote it to standard error.
    std::string_view said = text::trim(ran->out.empty() ? ran->err : ran->out);
    constexpr std::string_view kPrefix = "Python ";
    // Output in another form gives no version to judge, so it yields no warning; the same holds
    // for a missing dot or unparsable numbers below.
    if (!said.starts_with(kPrefix)) return std::nullopt;
    said.remove_prefix(kPrefix.size());
    const auto dot = said.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view minor_text = said.substr(dot + 1);
    // Cuts the minor version at its first non-digit: "3.9.6" leaves "9.6", then "9". With no such
    // character the search returns npos and the whole text stays, as for "3.12".
    minor_text = minor_text.substr(0, minor_text.find_first_not_of("0123456789"));
    const auto major = text::parse_u64(said.substr(0, dot));
    const auto minor = text::parse_u64(minor_text);
    if (!major || !minor) return std::nullopt;
    // Compared as numbers, because as text "10" would sort before "9". So 3.10 and 4.0 give no
    // warning, while 3.9 and 2.7 do.
    if (*major > 3 || (*major == 3 && *minor >= 10)) return std::nullopt;
    return fmt::format(
        "  ⚠ Python {}.{}: current huggingface_hub and mlx-lm need 3.10 or newer (Homebrew's "
        "python@3.12, or a virtual environment)",
        *major, *minor);
}

boost::asio::awaitable<Status> cmd_doctor(std::string coordinator) {
    int passed = 0;
    std::vector<std::string> issues;
    // A check's own log lines (SIP, discovery) go out before its line, so label and verdict
    // stay together; only the network check shows its label while it waits.
    const char* pending = "";
    auto label = [&](const char* text) { pending = text; };
    auto show_label = [&] {
        fmt::print("{}", pending);
        pending = "";
    };
    auto pass = [&](const std::string& verdict) {
        show_label();
        fmt::print("{}\n", verdict);
        ++passed;
    };
    auto failed = [&](const std::string& verdict, std::string issue) {
        show_label();
        fmt::print("{}\n", verdict);
        issues.push_back(std::move(issue));
    };

    fmt::print("Tolvi Doctor — System Diagnostics\n\n");

    label("1. Hardware detection........... ");
    if (auto hw = hardware::detect()) {
        pass(fmt::format("✓ {} ({} GB, {} GPU cores)", hw->chip_name, hw->memory_gb, hw->gpu_cores));
    } else {
        failed(fmt::format("✗ Failed: {}", hw.error().message()), "Hardware detection failed");
    }

    label("2. System Integrity Protection.. ");
    if (security::check_sip_enabled()) {
        pass("✓ Enabled");
    } else {
        failed("✗ DISABLED — provider cannot serve safely",
               "SIP is disabled. Enable via Recovery Mode: csrutil enable");
    }

    label("3. Secure Enclave.............. ");
    if (enclave_helper_available()) {
        pass("✓ Available");
    } else {
        failed("✗ tolvi-enclave not found", "Install tolvi-enclave binary");
    }

    label("4. MDM enrollment.............. ");
    if (security::check_mdm_enrolled()) {
        pass("✓ Enrolled");
    } else {
        failed("✗ Not enrolled", "Run: tolvi-provider enroll");
    }

    label("5. Python + mlx-lm............. ");
    auto python = platform::run("python3", {"-c", "import mlx_lm; print(mlx_lm.__version__)"}, python_probe_options());
    if (python && python->success()) {
        pass(fmt::format("✓ mlx-lm {}", text::trim(text::utf8_lossy(python->out))));
    } else {
        failed("✗ Not installed", fmt::format("Install: {}", backend::install_command(backend::kMlxLm)));
    }
    if (auto warning = old_python_warning()) fmt::print("{}\n", *warning);

    label("6. Downloaded models........... ");
    hardware::HardwareInfo placeholder;
    placeholder.machine_model = "unknown";
    placeholder.chip_name = "unknown";
    auto hw = hardware::detect();
    const auto found = models::scan_models(hw ? *hw : placeholder);
    if (!found.empty()) {
        pass(fmt::format("✓ {} model(s) found", found.size()));
    } else {
        failed("✗ No models", "Download: " + models::download_command(models::kDefaultModel));
    }

    label("7. Node encryption key......... ");
    auto key_path = crypto::default_key_path();
    if (key_path && platform::exists(*key_path)) {
        pass("✓ Generated");
    } else {
        failed("✗ Not generated", "Run: tolvi-provider init");
    }

    label("8. Coordinator connectivity.... ");
    show_label();
    std::fflush(stdout);
    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(5)});
    if (!client) co_return fail(std::move(client.error()));
    auto response = co_await client->get(coordinator + "/health");
    if (!response) {
        failed(fmt::format("✗ Unreachable: {}", response.error().message()),
               fmt::format("Cannot reach coordinator at {}", coordinator));
    } else if (response->success()) {
        auto body = co_await response->read_all();
        nlohmann::json parsed;
        if (body) {
            // read_all's own limit on the body.
            auto doc = bounded_json::parse<nlohmann::json>(*body, {.max_bytes = 64u << 20});
            if (doc) parsed = std::move(*doc);
        }
        pass(fmt::format("✓ Online ({} providers)", member_text(parsed, "providers")));
    } else {
        const auto status = response->status_text();
        failed(fmt::format("✗ HTTP {}", status), fmt::format("Coordinator returned HTTP {}", status));
    }

    fmt::print("\nResult: {}/8 checks passed\n", passed);
    if (!issues.empty()) {
        fmt::print("\nIssues to fix:\n");
        for (std::size_t i = 0; i < issues.size(); ++i) fmt::print("  {}. {}\n", i + 1, issues[i]);
    } else {
        fmt::print("\nAll good! Start serving with: tolvi-provider serve\n");
    }
    co_return Status{};
}

}  // namespace tolvi::commands
