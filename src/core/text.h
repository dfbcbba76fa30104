// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (one replacement per
// maximal invalid subpart, the usual "lossy" rule).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Outside text made safe to log: control characters (a line feed above all, which would start
// a forged log line) are written as escapes such as \n or \x1b; everything else is kept.
std::string printable(std::string_view s);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower(std::string_view s);

// Unsigned decimal: an optional single leading '+', then one or more ASCII digits, nothing else,
// no overflow of the target width.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
// Why a text failed those parsers: empty, an invalid digit, or too large.
std::string_view parse_failure_reason(std::string_view s);

// The part of a text before the first white space (empty when there is none).
std::string_view first_word(std::string_view s);

bool contains(std::string_view haystack, std::string_view needle);

// Replaces every non-overlapping occurrence of `from`, scanning left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lower-case hex of bytes.
std::string hex_lower(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

}  // namespace tolvi::text
