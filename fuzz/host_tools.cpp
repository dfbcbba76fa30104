// What the node reads from the host's tools: "sysctl -n KEY" values, the JSON of "system_profiler
// SPDisplaysDataType -json", "csrutil status" and "profiles list". Every input goes through each
// reading: as on a Mac, the output is whatever the tool printed.
//
// sysctl: the value is the output repaired to UTF-8 and trimmed; it parses as a number exactly
// when it is an optional '+' and decimal digits that fit (checked against std::from_chars), and
// otherwise the failure has its reason. The text helpers underneath keep their word: the repair
// gives valid UTF-8, leaves valid text and every ASCII byte alone; lower-casing gives valid UTF-8
// for valid UTF-8 and is done after one pass.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "fuzz_check.h"
#include "hardware/hardware.h"
#include "security/security.h"

namespace {

using namespace tolvi;

std::optional<std::uint64_t> reference_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

void check_sysctl_value(std::string_view output) {
    const std::string repaired = text::utf8_lossy(output);
    const std::string_view value = text::trim(repaired);
    FUZZ_CHECK(text::trim(value) == value);

    const auto parsed = text::parse_u64(value);
    FUZZ_CHECK(parsed == reference_u64(value));
    const auto narrow = text::parse_u32(value);
    FUZZ_CHECK(narrow == (parsed && *parsed <= std::numeric_limits<std::uint32_t>::max()
                              ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*parsed))
                              : std::nullopt));
    if (!parsed) {
        const std::string_view why = text::parse_failure_reason(value);
        std::string_view digits = value;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits.empty()) {
            FUZZ_CHECK(why == "cannot parse integer from empty string");
        } else if (all_digits) {
            FUZZ_CHECK(why == "number too large to fit in target type");
        } else {
            FUZZ_CHECK(why == "invalid digit found in string");
        }
    }
}

void check_text_helpers(std::string_view output) {
    const bool valid = text::is_valid_utf8(output);
    const std::string repaired = text::utf8_lossy(output);
    FUZZ_CHECK(text::is_valid_utf8(repaired));
    FUZZ_CHECK(valid == (repaired == output));
    // Only invalid bytes are replaced: the ASCII bytes all come through, in order.
    std::string ascii_in, ascii_out;
    for (const char c : output) {
        if (static_cast<unsigned char>(c) < 0x80) ascii_in += c;
    }
    for (const char c : repaired) {
        if (static_cast<unsigned char>(c) < 0x80) ascii_out += c;
    }
    FUZZ_CHECK(ascii_in == ascii_out);

    const std::string lowered = text::to_lower(repaired);
    FUZZ_CHECK(text::is_valid_utf8(lowered));
    FUZZ_CHECK(lowered.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    FUZZ_CHECK(text::to_lower(lowered) == lowered);
}

// Whatever the output, a chip name found in it goes through the derivations and the operator's
// rendering (crashes only).
void check_profiler(std::string_view output) {
    const auto gpu = hardware::gpu_from_profiler_output(output);
    if (!gpu) return;
    hardware::HardwareInfo hw;
    hw.chip_name = gpu->first;
    hw.gpu_cores = gpu->second;
    hw.chip_family = hardware::family_from_name(hw.chip_name);
    hw.chip_tier = hardware::tier_from_name(hw.chip_name, hw.chip_family);
    hw.memory_bandwidth_gbs = hardware::memory_bandwidth(hw.chip_family, hw.chip_tier, hw.gpu_cores);
    (void)hardware::render(hw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output = fuzz::as_text(data, size);
    check_sysctl_value(output);
    check_text_helpers(output);
    check_profiler(output);
    // csrutil: the verdict rests on ASCII text, which the repair never touches.
    FUZZ_CHECK(!security::sip_status_enabled(output) ||
               (text::contains(output, "System Integrity Protection status:") && text::contains(output, "enabled")));
    (void)security::profiles_output_positive(text::to_lower(text::utf8_lossy(output)));
    return 0;
}
