/*
 * Text functions built around one strict UTF-8 recogniser. valid_sequence measures the sequence at
 * the front of a view, and its callers step over that length or hand it to decode_at. Validation,
 * clean-up, trimming, word splitting and lower-casing walk text this way and differ in how they
 * treat an invalid run. decode_at and encode check nothing themselves, so a length must come from
 * valid_sequence first. trim and first_word return views into the caller's buffer, which must
 * outlive them. The one piece of shared state is a locale made on first use.
 */
#include "core/text.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <limits>
#include <locale.h>

#include <openssl/evp.h>

namespace tolvi::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 and the length of the maximal
// invalid subpart in `bad`.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
    // The first byte is read without a size check, so `s` must not be empty; the loops below call
    // this only while bytes remain.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Limits for the second byte, the only one whose range depends on the lead byte. Later bytes
    // take the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate (U+D800 to U+DFFF).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // The same for four bytes: 0xF0 needs 0x90 or more to avoid an overlong form, and 0xF4
        // stops at 0x8F because U+10FFFF is the last code point.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Text that ends inside a sequence is invalid; `bad` then covers the bytes that did fit.
        if (k >= s.size()) return 0;
        const unsigned char x = b(k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        // Grows only after a byte has been accepted. For E2 82 41 the result is 0 with `bad` 2, so
        // a caller skips E2 82 and still sees the 'A'.
        bad = k + 1;
    }
    return need + 1;
}

// Decodes one code point of valid UTF-8 at `s` (which must be valid), advancing `i`.
char32_t decode_at(std::string_view s, std::size_t& i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t cp;
    // Strips the marker bits and joins the six-bit groups: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
    // 0x20AC.
    switch (len) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    i += len;
    return cp;
}

// Inverse of decode_at. It picks the shortest form by range and does not reject surrogates or
// values above U+10FFFF.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The Unicode White_Space set, independent of any locale. Zero-width space (U+200B) is not in it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A letter counts as cased when lower- or upper-casing changes it. Without a locale the answer is
// false, which makes to_lower pick the non-final sigma.
bool is_cased_letter(char32_t c, locale_t loc) {
    if (!loc) return false;
    const auto w = static_cast<wint_t>(c);
    return iswalpha_l(w, loc) && (towlower_l(w, loc) != w || towupper_l(w, loc) != w);
}

// Created once, on first call, and kept for the life of the process. It stays null if the system
// has no such locale, so users must handle null.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    // Valid text is copied whole, so the loop below runs only when there is something to replace.
    // The reserved size is a first guess: one bad byte grows to three.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad;
        const std::size_t n = valid_sequence(bytes.substr(i), bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            // `bad` is at least 1, so the loop moves forward even on garbage.
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII, the common case, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            // Copied with memcpy because the data may not be aligned for a 64-bit read. The mask
            // tests the top bit of all eight bytes at once, so byte order does not matter.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        // The block loop may have consumed everything; without this test the next line would read
        // past the end.
        if (i == bytes.size()) break;
        // An ASCII byte in a mixed block or in a tail shorter than eight bytes; step over it and
        // try whole blocks again.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        const std::size_t n = valid_sequence(bytes.substr(i), bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    // Walk code points from the front and from the back; the text is assumed to be UTF-8
    // (invalid bytes count as non-space).
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t bad;
        const std::size_t n = valid_sequence(s.substr(begin), bad);
        if (!n) break;
        std::size_t i = begin;
        if (!is_white_space(decode_at(s, i, n))) break;
        begin += n;
    }
    std::size_t end = s.size();
    // Stopping at `begin` keeps the two walks from crossing, so text of nothing but white space
    // yields an empty view.
    while (end > begin) {
        // Find the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t bad;
        const std::size_t n = valid_sequence(s.substr(start, end - start), bad);
        // The sequence must fill the tail exactly. For a trailing E3 80 80 (U+3000) `start` backs
        // up two bytes and n is 3, a match; stray continuation bytes fail here and end the
        // trimming.
        if (n != end - start) break;
        std::size_t i = start;
        if (!is_white_space(decode_at(s, i, n))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Works byte by byte: values from 0x80 up pass unchanged, so multi-byte characters stay
        // whole.
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                // High half first, then low: 0x7F becomes \x7f.
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    return out;
}

std::string to_lower(std::string_view s) {
    locale_t loc = utf8_locale();
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad;
        const std::size_t n = valid_sequence(s.substr(i), bad);
        if (!n) {
            out.append(s.substr(i, bad));
            i += bad;
            continue;
        }
        // ASCII is handled without the locale, so it is lower-cased even when that is null.
        if (n == 1) {
            const char c = s[i++];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            continue;
        }
        // decode_at moves `i` past the character, and the sigma case still needs to know where it
        // began.
        const std::size_t at = i;
        const char32_t cp = decode_at(s, i, n);
        if (cp == 0x130) {  // Latin capital I with dot above lower-cases to two code points.
            out += "i\xCC\x87";
        } else if (cp == 0x3A3) {
            // Capital sigma: final form when it ends a word that has a cased letter before it.
            bool before = false;
            if (at > 0) {
                // Step back over continuation bytes to the lead byte of the preceding character.
                std::size_t j = at - 1;
                while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
                std::size_t b2;
                std::size_t m = valid_sequence(s.substr(j), b2);
                if (m) {
                    std::size_t k = j;
                    before = is_cased_letter(decode_at(s, k, m), loc);
                }
            }
            bool after = false;
            if (i < s.size()) {
                std::size_t b2;
                std::size_t m = valid_sequence(s.substr(i), b2);
                if (m) {
                    std::size_t k = i;
                    after = is_cased_letter(decode_at(s, k, m), loc);
                }
            }
            // In "ΟΔΟΣ" the last sigma has a letter before it and none after, giving U+03C2; a
            // sigma standing alone gives U+03C3.
            encode(before && !after ? 0x3C2 : 0x3C3, out);
        } else {
            // With no locale the code point is written back unchanged.
            encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Only one sign is dropped: "++1" then fails the digit test, and "+" alone counts as empty.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a final 5 is accepted, being exactly the 64-bit maximum, and a final
        // 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // Parsed at full width and then range-checked, so 4294967295 passes and 4294967296 does not.
    auto v = parse_u64(s);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Meant for text a parser has already refused: it never computes the value, so a valid number
// would also be reported as too large. Its sign and digit rules must stay in step with parse_u64.
std::string_view parse_failure_reason(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return "cannot parse integer from empty string";
    for (char c : s) {
        if (c < '0' || c > '9') return "invalid digit found in string";
    }
    return "number too large to fit in target type";
}

std::string_view first_word(std::string_view s) {
    // Trimming first keeps leading white space from producing an empty word: "  ab cd" gives "ab".
    // Invalid bytes count as part of the word.
    s = trim(s);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad;
        const std::size_t n = valid_sequence(s.substr(i), bad);
        if (n) {
            std::size_t k = i;
            if (is_white_space(decode_at(s, k, n))) break;
            i += n;
        } else {
            i += bad;
        }
    }
    return s.substr(0, i);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        // An empty `from` matches at every position without advancing, so it ends the loop and the
        // text comes back unchanged.
        if (hit == std::string_view::npos || from.empty()) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // Continues behind the match and never rescans inserted text: replacing "aa" with "b" in
        // "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 0x80 up cannot yield a negative index.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
    // not counted in `n`.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace tolvi::text
