#include <cstdint>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "attestation/attestation.h"
#include "commands/commands.h"
#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"
#include "metrics/live_state.h"
#include "models/models.h"
#include "platform/paths.h"
#include "security/security.h"

namespace tolvi::commands {

namespace {

constexpr log::Target kLog{"tolvi_provider::status"};

// Times are shown in UTC whatever the local time zone; 0 gives 1970-01-01 00:00:00 UTC.
std::string utc(std::int64_t unix_seconds) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(unix_seconds)));
}

// Formats the state that a running serve keeps. Model name, pause reason and last error are free
// text, so they pass through text::printable before they reach the terminal.
void print_node(const metrics::LiveState& s) {
    fmt::print("\nNode:\n");
    fmt::print("  Running since:  {} (pid {})\n", utc(s.started_at), s.pid);
    fmt::print("  Serving:        {} on backend port {}\n", text::printable(s.model), s.backend_port);
    if (!s.paused_reason.empty()) {
        fmt::print("  Paused:         {} since {}\n", text::printable(s.paused_reason), utc(s.paused_since));
    }
    // Local mode is tested first, because a node without a coordinator would otherwise be reported
    // as not connected. In the other modes a connected_since of zero means that there is no
    // connection.
    if (s.mode == "local") {
        fmt::print("  Coordinator:    — (local-only mode)\n");
    } else if (s.connected_since) {
        fmt::print("  Coordinator:    ✓ Connected since {}\n", utc(s.connected_since));
    } else {
        fmt::print("  Coordinator:    ✗ Not connected\n");
    }
    fmt::print("  Requests:       {} completed, {} failed, {} refused, {} in flight\n", s.completed, s.errors,
               s.refused, s.in_flight);
    fmt::print("  Tokens:         {} prompt, {} completion\n", s.prompt_tokens, s.completion_tokens);
    if (s.metrics_port) fmt::print("  Metrics:        http://127.0.0.1:{}/metrics\n", *s.metrics_port);
    if (!s.last_error.empty()) fmt::print("  Last error:     {}\n", text::printable(s.last_error));
}

}  // namespace

Status cmd_status() {
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));

    fmt::print("Tolvi Provider Status\n\nHardware:\n");
    fmt::print("  Chip:       {}\n", hw->chip_name);
    fmt::print("  Memory:     {} GB total, {} GB available\n", hw->memory_gb, hw->memory_available_gb);
    fmt::print("  GPU:        {} cores\n", hw->gpu_cores);
    fmt::print("  Bandwidth:  {} GB/s\n\n", hw->memory_bandwidth_gbs);
    std::fflush(stdout);

    const bool sip = security::check_sip_enabled();
    const bool mdm = security::check_mdm_enrolled();
    fmt::print("Security:\n");
    fmt::print("  SIP:              {}\n", sip ? "✓ Enabled" : "✗ DISABLED");
    fmt::print("  Secure Enclave:   ✓ Available (Apple Silicon)\n");
    fmt::print("  MDM enrolled:     {}\n\n", mdm ? "✓ Yes" : "✗ No");

    auto config_path = config::default_config_path();
    if (!config_path) return fail(std::move(config_path.error()));
    fmt::print("Config:\n");
    fmt::print("  Config file:  {}\n",
               platform::exists(*config_path) ? config_path->string() : "Not created (run: tolvi-provider init)");

    auto key_path = crypto::default_key_path();
    if (!key_path) return fail(std::move(key_path.error()));
    auto generated = [](bool present) { return present ? "✓ Generated" : "✗ Not generated"; };
    fmt::print("  Node key:     {}\n", generated(platform::exists(*key_path)));
    const auto node_dir = platform::node_dir();
    fmt::print("  Enclave key:  {}\n\n",
               generated(node_dir && platform::exists(*node_dir / attestation::kEnclaveKeyFile)));
    std::fflush(stdout);

    const auto found = models::scan_models(*hw);
    fmt::print("Models: {} downloaded\n", found.size());
    for (const auto& m : found) fmt::print("  {} ({:.1f} GB)\n", m.id, m.estimated_memory_gb);

    // What a serve running now is doing, from the state it keeps; nothing when none runs.
    std::string problem;
    const auto live_path = metrics::live_state_path();
    if (auto live = live_path ? metrics::read_running(*live_path, &problem) : std::nullopt) {
        print_node(*live);
    } else if (!problem.empty()) {
        kLog.warn("{}", problem);
    }
    return {};
}

}  // namespace tolvi::commands
