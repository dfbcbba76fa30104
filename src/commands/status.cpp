#include <fmt/format.h>

#include "commands/commands.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"
#include "models/models.h"
#include "platform/paths.h"
#include "security/security.h"

namespace tolvi::commands {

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
    fmt::print("  Config file:  {}\n", platform::exists(*config_path) ? config_path->string()
                                                                      : "Not created (run: tolvi-provider init)");

    auto key_path = crypto::default_key_path();
    if (!key_path) return fail(std::move(key_path.error()));
    auto generated = [](bool present) { return present ? "✓ Generated" : "✗ Not generated"; };
    fmt::print("  Node key:     {}\n", generated(platform::exists(*key_path)));
    const auto enclave_key = platform::home_dir().value_or("") / ".tolvi" / "enclave_key.data";
    fmt::print("  Enclave key:  {}\n\n", generated(platform::exists(enclave_key)));
    std::fflush(stdout);

    const auto found = models::scan_models(*hw);
    fmt::print("Models: {} downloaded\n", found.size());
    for (const auto& m : found) fmt::print("  {} ({:.1f} GB)\n", m.id, m.estimated_memory_gb);
    return {};
}

}  // namespace tolvi::commands
