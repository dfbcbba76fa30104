// The node's configuration file, "provider.toml".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "defaults.h"
#include "hardware/hardware.h"

namespace tolvi::config {

// What acts on each key. serve takes backend.model and backend.port as the fallbacks of --model and
// --backend-port, backend.continuous_batching for the server it starts, and
// coordinator.heartbeat_interval_secs for its heartbeats. Three keys are written, checked and read
// back but nothing acts on them: provider.name, provider.memory_reserve_gb and coordinator.url
// (serve's coordinator comes from its --coordinator option). They stay because the file's form is
// fixed; a new reader of one of them belongs in this comment.
struct ProviderSettings {
    std::string name;
    std::uint64_t memory_reserve_gb = defaults::kMemoryReserveGb;
    bool operator==(const ProviderSettings&) const = default;
};

struct BackendSettings {
    std::uint16_t port = defaults::kBackendPort;
    std::optional<std::string> model;
    bool continuous_batching = defaults::kContinuousBatching;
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

// A configuration file larger than this, or nested deeper, is refused before it is parsed.
inline constexpr std::uintmax_t kMaxConfigBytes = 64u << 10;
inline constexpr std::size_t kMaxConfigDepth = 64;

// The longest heartbeat interval a configuration may set: one day.
inline constexpr std::uint64_t kMaxHeartbeatSecs = 86'400;

Result<ProviderConfig> load(const std::filesystem::path& path);
Status save(const std::filesystem::path& path, const ProviderConfig& config);

// The configuration file at default_config_path(), written with the defaults for `hw` when there
// is none yet; an existing file is left as it is, unread. `written` holds what was written now.
struct ConfigFile {
    std::filesystem::path path;
    std::optional<ProviderConfig> written;
};
Result<ConfigFile> create_if_missing(const hardware::HardwareInfo& hw);

// The configuration at default_config_path(), read; when there is none, the defaults for `hw`,
// written there first.
Result<ProviderConfig> load_or_create(const hardware::HardwareInfo& hw);

// The exact file text `save` writes.
Result<std::string> to_toml(const ProviderConfig& config);
// Parses TOML text into a record (the error is the parser's or the missing/mistyped key).
Result<ProviderConfig> from_toml(std::string_view text);

}  // namespace tolvi::config
