/*
 * Checks the text helpers at their edges: unsigned parsing, UTF-8 checking and repair, escaping,
 * trimming, lower-casing, and base64 and hex output. The tests share no state, and each passes
 * literals to free functions and compares the results. Most non-ASCII text is spelled as byte
 * escapes, so the expected bytes can be read directly.
 */
#include <gtest/gtest.h>

#include "core/text.h"

using namespace tolvi;

TEST(Text, ParseUnsigned) {
    struct Case {
        const char* in;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
    };
    // The limits are tested on both sides: 4294967295 fits both widths, one more fits only 64
    // bits, and 18446744073709551616 fits neither. A single leading plus is accepted, but blanks
    // are not trimmed and trailing letters reject the whole text.
    const Case cases[] = {
        {"0", 0, 0},
        {"+42", 42, 42},
        {"4294967295", 4294967295ull, 4294967295u},
        {"4294967296", 4294967296ull, std::nullopt},
        {"18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"64GB", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::parse_u64(c.in), c.u64) << c.in;
        EXPECT_EQ(text::parse_u32(c.in), c.u32) << c.in;
    }
    // Callers can tell the three failures apart. Twenty nines are all valid digits, so only the
    // size is at fault.
    EXPECT_EQ(text::parse_failure_reason(""), "cannot parse integer from empty string");
    EXPECT_EQ(text::parse_failure_reason("12a"), "invalid digit found in string");
    EXPECT_EQ(text::parse_failure_reason("99999999999999999999"), "number too large to fit in target type");
}

TEST(Text, Utf8Lossy) {
    EXPECT_EQ(text::utf8_lossy("plain"), "plain");
    EXPECT_EQ(text::utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(text::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
    // A truncated three-byte sequence is one maximal invalid subpart: one replacement.
    EXPECT_EQ(text::utf8_lossy("a\xe2\x82z"), "a\xEF\xBF\xBDz");
    // Surrogates and overlong forms are invalid byte by byte.
    EXPECT_EQ(text::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // 0xC0 can never start a valid sequence, which leaves 0xAF as a stray continuation byte, so
    // there are two replacements.
    EXPECT_EQ(text::utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(text::is_valid_utf8("\xf0\x9f\x98"));
    // Long ASCII runs are checked a word at a time: a bad byte at any place after or inside one
    // is still found, and a valid sequence between runs still passes.
    const std::string run(21, 'x');
    // The upper bound is inclusive so that the inserted bytes also land after the last character.
    for (std::size_t at = 0; at <= run.size(); ++at) {
        std::string bad = run;
        bad.insert(at, "\xff");
        EXPECT_FALSE(text::is_valid_utf8(bad)) << at;
        EXPECT_EQ(text::utf8_lossy(bad), run.substr(0, at) + "\xEF\xBF\xBD" + run.substr(at)) << at;
        std::string good = run;
        good.insert(at, "\xc3\xa9");
        EXPECT_TRUE(text::is_valid_utf8(good)) << at;
        EXPECT_EQ(text::utf8_lossy(good), good) << at;
    }
}

// Newline, carriage return and tab get short escapes, and other control bytes become \x and two
// digits. A backslash already in the text is kept as it is, so the result cannot be reliably
// turned back into the input.
TEST(Text, PrintableEscapesControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"req-1", "req-1"},
        {"a\nINFO forged line", "a\\nINFO forged line"},
        {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"h\xc3\xa9llo \\ kept", "h\xc3\xa9llo \\ kept"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::printable(in), want) << in;
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(text::trim("  \t Mac15,9\n"), "Mac15,9");
    EXPECT_EQ(text::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(text::trim(" \n "), "");
    EXPECT_EQ(text::to_lower("Apple M3 MAX"), "apple m3 max");
    EXPECT_EQ(text::to_lower("MacBookPro18,3"), "macbookpro18,3");
    EXPECT_EQ(text::to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");        // ÉTÉ
    // The result is longer than the input, three bytes from two, so lower-casing cannot be done in
    // place byte for byte.
    EXPECT_EQ(text::to_lower("\xc4\xb0"), "i\xcc\x87");                         // İ -> i + combining dot
    EXPECT_EQ(text::to_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");          // ΟΣ -> ος (final sigma)
    EXPECT_EQ(text::to_lower("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");          // ΣΟ -> σο
    EXPECT_EQ(text::first_word("  abc123  -\n"), "abc123");
    // Matches are taken from the left and do not overlap: of three dashes the first two become the
    // slash and the third stays.
    EXPECT_EQ(text::replace_all("owner--name---x", "--", "/"), "owner/name/-x");
}

TEST(Text, Base64AndHex) {
    EXPECT_EQ(text::base64(""), "");
    EXPECT_EQ(text::base64("f"), "Zg==");
    EXPECT_EQ(text::base64("fo"), "Zm8=");
    EXPECT_EQ(text::base64("foo"), "Zm9v");
    // Four bytes are one full group plus one left over, hence two padding signs. Two left over, as
    // in "fo", need one.
    EXPECT_EQ(text::base64("abc1"), "YWJjMQ==");
    // The explicit length is needed because the leading zero byte would otherwise end the string
    // at once.
    EXPECT_EQ(text::hex_lower(std::string("\x00\x0f\xff", 3)), "000fff");
}
