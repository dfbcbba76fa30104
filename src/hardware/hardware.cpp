#include "hardware/hardware.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/text.h"
#include "platform/process.h"

namespace tolvi::hardware {

std::string_view to_string(ChipFamily f) {
    switch (f) {
        case ChipFamily::M1: return "M1";
        case ChipFamily::M2: return "M2";
        case ChipFamily::M3: return "M3";
        case ChipFamily::M4: return "M4";
        case ChipFamily::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new family is not handled.
    return "Unknown";
}

std::string_view to_string(ChipTier t) {
    switch (t) {
        case ChipTier::Base: return "Base";
        case ChipTier::Pro: return "Pro";
        case ChipTier::Max: return "Max";
        case ChipTier::Ultra: return "Ultra";
        case ChipTier::Unknown: return "Unknown";
    }
    return "Unknown";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const HardwareInfo& hw) {
    nlohmann::ordered_json cores;
    cores["total"] = hw.cpu_cores.total;
    cores["performance"] = hw.cpu_cores.performance;
    cores["efficiency"] = hw.cpu_cores.efficiency;
    nlohmann::ordered_json j;
    j["machine_model"] = hw.machine_model;
    j["chip_name"] = hw.chip_name;
    j["chip_family"] = to_string(hw.chip_family);
    j["chip_tier"] = to_string(hw.chip_tier);
    j["memory_gb"] = hw.memory_gb;
    j["memory_available_gb"] = hw.memory_available_gb;
    j["cpu_cores"] = std::move(cores);
    j["gpu_cores"] = hw.gpu_cores;
    j["memory_bandwidth_gbs"] = hw.memory_bandwidth_gbs;
    return j;
}

// Arguments fill the placeholders by position, so a new line in the template needs its value at
// the same place in the list. The text ends without a line break.
std::string render(const HardwareInfo& hw) {
    return fmt::format(
        "Hardware Info:\n"
        "  Machine:    {}\n"
        "  Chip:       {}\n"
        "  Family:     {} {}\n"
        "  Memory:     {} GB total\n"
        "  Available:  {} GB (for inference)\n"
        "  CPU:        {} cores ({} P + {} E)\n"
        "  GPU:        {} cores\n"
        "  Bandwidth:  {} GB/s",
        hw.machine_model, hw.chip_name, to_string(hw.chip_family), to_string(hw.chip_tier), hw.memory_gb,
        hw.memory_available_gb, hw.cpu_cores.total, hw.cpu_cores.performance, hw.cpu_cores.efficiency, hw.gpu_cores,
        hw.memory_bandwidth_gbs);
}

// With -n sysctl prints the value without its name. Failing to start the tool and a failing exit
// are reported with different messages.
Result<std::string> sysctl_string(std::string_view key) {
    auto out = platform::run("sysctl", {"-n", std::string(key)});
    if (!out) return fail(std::move(out.error()).context(fmt::format("failed to run sysctl -n {}", key)));
    if (!out->success())
        return fail(fmt::format("sysctl -n {} failed: {}", key, text::utf8_lossy(out->failure_text())));
    // trim returns a view into the temporary made by utf8_lossy; the copy into a std::string is
    // taken before that temporary dies. Trimming also removes the final line break, which the
    // integer parsers would reject.
    return std::string(text::trim(text::utf8_lossy(out->out)));
}

// For keys a machine may lack: a failed query and an unparsable value both give nullopt, and the
// reason is dropped.
std::optional<std::uint32_t> sysctl_u32_optional(std::string_view key) {
    auto s = sysctl_string(key);
    if (!s) return std::nullopt;
    return text::parse_u32(*s);
}

namespace {

std::optional<std::uint32_t> core_count(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    // Accepts counts written as JSON strings, such as "10"; a bare number 10 is treated as absent.
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return text::parse_u32(s);
}

}  // namespace

// The first entry with a string model name wins, even when it has no usable core count; the count
// is then 0.
std::optional<std::pair<std::string, std::uint32_t>> gpu_from_display_entries(const nlohmann::json& entries) {
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto model = entry.find("sppci_model");
        if (model == entry.end() || !model->is_string()) continue;
        std::uint32_t cores = 0;
        // The second key is consulted when the first is missing and also when its value does not
        // parse.
        if (auto c = core_count(entry, "sppci_cores")) {
            cores = *c;
        } else if (auto g = core_count(entry, "sppci_gpu_core_count")) {
            cores = *g;
        }
        return std::pair{model->get<std::string>(), cores};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::uint32_t>> gpu_from_profiler_output(std::string_view output) {
    // The tool's output is capped; each invalid byte in it is repaired to three.
    const auto parsed = bounded_json::parse<nlohmann::json>(text::utf8_lossy(output),
                                                            {.max_bytes = 3 * platform::kToolOutputCap});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& doc = *parsed;
    auto displays = doc.find("SPDisplaysDataType");
    if (displays == doc.end() || !displays->is_array()) return std::nullopt;
    return gpu_from_display_entries(*displays);
}

Result<std::pair<std::string, std::uint32_t>> detect_gpu_info() {
    auto out = platform::run("system_profiler", {"SPDisplaysDataType", "-json"});
    if (!out) return fail(std::move(out.error()).context("failed to run system_profiler SPDisplaysDataType"));
    if (!out->success()) return fail(fmt::format("system_profiler failed: {}", text::utf8_lossy(out->failure_text())));

    // A report that arrives but names no GPU is not an error: the processor's brand string stands
    // in, then a fixed name, both with 0 cores.
    if (auto found = gpu_from_profiler_output(out->out)) return std::move(*found);
    auto brand = sysctl_string("machdep.cpu.brand_string");
    return std::pair{brand ? std::move(*brand) : std::string("Unknown Apple Silicon"), std::uint32_t{0}};
}

// Looks for the family as a substring of the lower-cased name, so "Apple M3 Max" gives M3. A name
// containing several families resolves to the highest.
ChipFamily family_from_name(std::string_view chip_name) {
    const std::string name = text::to_lower(chip_name);
    if (text::contains(name, "m4")) return ChipFamily::M4;
    if (text::contains(name, "m3")) return ChipFamily::M3;
    if (text::contains(name, "m2")) return ChipFamily::M2;
    if (text::contains(name, "m1")) return ChipFamily::M1;
    return ChipFamily::Unknown;
}

ChipTier tier_from_name(std::string_view chip_name, ChipFamily family) {
    const std::string name = text::to_lower(chip_name);
    if (text::contains(name, "ultra")) return ChipTier::Ultra;
    if (text::contains(name, "max")) return ChipTier::Max;
    if (text::contains(name, "pro")) return ChipTier::Pro;
    // No tier word means the plain chip, but only for a known family: "Apple M2" is Base, an
    // unrecognised name is Unknown. A tier word counts even when the family is unknown.
    return family == ChipFamily::Unknown ? ChipTier::Unknown : ChipTier::Base;
}

std::uint32_t memory_bandwidth(ChipFamily family, ChipTier tier, std::uint32_t gpu_cores) {
    // Settling Unknown here means the inner default branches below can only be reached by Ultra.
    if (tier == ChipTier::Unknown) return 100;
    // Max chips of the M3 and M4 families have two bandwidths, told apart by GPU size: an M4 Max
    // with 40 cores gets 546, one with 32 gets 410. A count of 0 takes the lower figure.
    const bool big_max = gpu_cores > 39;
    switch (family) {
        case ChipFamily::M1:
            switch (tier) {
                case ChipTier::Base: return 68;
                case ChipTier::Pro: return 200;
                case ChipTier::Max: return 400;
                default: return 800;
            }
        case ChipFamily::M2:
            switch (tier) {
                case ChipTier::Base: return 100;
                case ChipTier::Pro: return 200;
                case ChipTier::Max: return 400;
                default: return 800;
            }
        case ChipFamily::M3:
            switch (tier) {
                case ChipTier::Base: return 100;
                case ChipTier::Pro: return 150;
                case ChipTier::Max: return big_max ? 400 : 300;
                default: return 819;
            }
        case ChipFamily::M4:
            switch (tier) {
                case ChipTier::Base: return 120;
                case ChipTier::Pro: return 273;
                case ChipTier::Max: return big_max ? 546 : 410;
                default: return 819;
            }
        case ChipFamily::Unknown: return 100;
    }
    return 100;
}

Result<HardwareInfo> detect() {
    HardwareInfo hw;
    auto model = sysctl_string("hw.model");
    if (!model) return fail(std::move(model.error()));
    hw.machine_model = std::move(*model);

    auto memsize = sysctl_string("hw.memsize");
    if (!memsize) return fail(std::move(memsize.error()));
    const auto bytes = text::parse_u64(*memsize);
    // The parser says only that it failed, so the reason is worked out from the same text for the
    // message.
    if (!bytes) {
        return fail(Error(std::string(text::parse_failure_reason(*memsize)))
                        .context(fmt::format("failed to parse sysctl {} value '{}' as u64", "hw.memsize", *memsize)));
    }
    // Bytes to whole GiB, rounded down: 17179869184 >> 30 = 16.
    hw.memory_gb = *bytes >> 30;
    // Holds back 4 GB for the system. The test comes first because the subtraction is unsigned and
    // would wrap on a smaller machine: 16 gives 12, 3 gives 0.
    hw.memory_available_gb = hw.memory_gb >= 4 ? hw.memory_gb - 4 : 0;

    auto ncpu = sysctl_string("hw.ncpu");
    if (!ncpu) return fail(std::move(ncpu.error()));
    const auto total = text::parse_u32(*ncpu);
    if (!total) {
        return fail(Error(std::string(text::parse_failure_reason(*ncpu)))
                        .context(fmt::format("failed to parse sysctl {} value '{}' as u32", "hw.ncpu", *ncpu)));
    }
    hw.cpu_cores.total = *total;
    // Where the per-level keys cannot be read, all cores count as performance cores and none as
    // efficiency cores.
    hw.cpu_cores.performance = sysctl_u32_optional("hw.perflevel0.logicalcpu").value_or(*total);
    hw.cpu_cores.efficiency = sysctl_u32_optional("hw.perflevel1.logicalcpu").value_or(0);

    auto gpu = detect_gpu_info();
    if (!gpu) return fail(std::move(gpu.error()));
    hw.chip_name = std::move(gpu->first);
    hw.gpu_cores = gpu->second;

    // The order matters: the tier needs the family, and the bandwidth needs both plus the GPU
    // count. "Apple M4 Max" with 40 cores becomes M4, Max and 546.
    hw.chip_family = family_from_name(hw.chip_name);
    hw.chip_tier = tier_from_name(hw.chip_name, hw.chip_family);
    hw.memory_bandwidth_gbs = memory_bandwidth(hw.chip_family, hw.chip_tier, hw.gpu_cores);
    return hw;
}

}  // namespace tolvi::hardware
