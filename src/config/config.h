// The node's configuration file, "provider.toml".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "defaults.h"
#include "hardware/hardware.h"

namespace tolvi::config {

struct ProviderSettings {
    std::string name;
    std::uint64_t memory_reserve_gb = 4;
    bool operator==(const ProviderSettings&) const = default;
};

struct BackendSettings {
    std::uint16_t port = defaults::kBackendPort;
    std::optional<std::string> model;
    bool continuous_batching = true;
    bool operator==(const BackendSettings&) const = default;
};

struct CoordinatorSettings {
    std::string url = defaults::kServeCoordinator;
    std::uint64_t heartbeat_interval_secs = defaults::kHeartbeatIntervalSecs;
    bool operator==(const CoordinatorSettings&) const = default;
};

struct ProviderConfig {
    ProviderSettings provider;
    BackendSettings backend;
    CoordinatorSettings coordinator;
    bool operator==(const ProviderConfig&) const = default;

    static ProviderConfig default_for_hardware(const hardware::HardwareInfo& hw);
};

// "<home>/Library/Application Support/tolvi/provider.toml".
Result<std::filesystem::path> default_config_path();

Result<ProviderConfig> load(const std::filesystem::path& path);
Status save(const std::filesystem::path& path, const ProviderConfig& config);

// The exact file text `save` writes.
Result<std::string> to_toml(const ProviderConfig& config);
// Parses TOML text into a record (the error is the parser's or the missing/mistyped key).
Result<ProviderConfig> from_toml(std::string_view text);

}  // namespace tolvi::config
