// What this machine is: chip, memory, cores and memory bandwidth, read from the host's tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tolvi::hardware {

enum class ChipFamily { M1, M2, M3, M4, Unknown };
enum class ChipTier { Base, Pro, Max, Ultra, Unknown };

struct CpuCores {
    std::uint32_t total = 0;
    std::uint32_t performance = 0;
    std::uint32_t efficiency = 0;
    bool operator==(const CpuCores&) const = default;
};

struct HardwareInfo {
    std::string machine_model;
    std::string chip_name;
    ChipFamily chip_family = ChipFamily::Unknown;
    ChipTier chip_tier = ChipTier::Unknown;
    std::uint64_t memory_gb = 0;
    std::uint64_t memory_available_gb = 0;
    CpuCores cpu_cores;
    std::uint32_t gpu_cores = 0;
    std::uint32_t memory_bandwidth_gbs = 0;
    bool operator==(const HardwareInfo&) const = default;
};

std::string_view to_string(ChipFamily f);
std::string_view to_string(ChipTier t);

// The JSON object sent in the registration, keys in declaration order.
nlohmann::ordered_json to_json(const HardwareInfo& hw);

// The operator's multi-line rendering (no final line break).
std::string render(const HardwareInfo& hw);

// Runs every probe and assembles the record.
Result<HardwareInfo> detect();

// "sysctl -n KEY", decoded and trimmed.
Result<std::string> sysctl_string(std::string_view key);
std::optional<std::uint32_t> sysctl_u32_optional(std::string_view key);

// GPU model name and core count from system_profiler (with the CPU brand string as fallback).
Result<std::pair<std::string, std::uint32_t>> detect_gpu_info();

// Pure derivations from the chip name and GPU core count.
ChipFamily family_from_name(std::string_view chip_name);
ChipTier tier_from_name(std::string_view chip_name, ChipFamily family);
std::uint32_t memory_bandwidth(ChipFamily family, ChipTier tier, std::uint32_t gpu_cores);

// Chip name and GPU cores from the system_profiler display entries (nullopt: no entry names a chip).
std::optional<std::pair<std::string, std::uint32_t>> gpu_from_display_entries(const nlohmann::json& entries);

// The same from the whole output of "system_profiler SPDisplaysDataType -json". Output that is
// empty, not JSON or without an SPDisplaysDataType array names no chip either: a Mac without
// display data (a virtual machine, a headless host) prints exactly that.
std::optional<std::pair<std::string, std::uint32_t>> gpu_from_profiler_output(std::string_view output);

}  // namespace tolvi::hardware
