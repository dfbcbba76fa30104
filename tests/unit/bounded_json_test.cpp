#include "core/bounded_json.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvi {
namespace {

using bounded_json::Limits;
using Kind = bounded_json::Refusal::Kind;
using Json = nlohmann::ordered_json;

std::string arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

std::string objects(std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
}

std::string wide_array(std::size_t n) {
    std::string s = "[1";
    for (std::size_t k = 1; k < n; ++k) s += ",1";
    return s + "]";
}

// Each text is read both ways (into a document and checked without one), with the same verdict;
// a document that is read is the one nlohmann's own parser reads.
TEST(BoundedJson, RefusesPastTheLimitsWhateverFollows) {
    struct Case {
        std::string label;
        std::string text;
        Limits limits;
        std::optional<Kind> refused;  // nothing: read
        std::string says;             // describe() of the refusal
    };
    const Limits wide{.max_bytes = 1u << 20};
    const Case cases[] = {
        {"arrays at the limit", arrays(256), wide, std::nullopt, ""},
        {"objects at the limit", objects(256), wide, std::nullopt, ""},
        {"a body at the limit", R"({"messages":[],"x":)" + arrays(255) + "}", wide, std::nullopt, ""},
        {"arrays one past", arrays(257), wide, Kind::TooDeep, "nested deeper than 256 levels"},
        {"objects one past", objects(257), wide, Kind::TooDeep, "nested deeper than 256 levels"},
        {"a body one past", R"({"messages":[],"x":)" + arrays(256) + "}", wide, Kind::TooDeep,
         "nested deeper than 256 levels"},
        {"a limit of its own",
         "[" + objects(128) + "]",
         {.max_bytes = 1u << 20, .max_depth = 128},
         Kind::TooDeep,
         "nested deeper than 128 levels"},
        // Refused where the limit is passed: what follows (here nothing, the text cut off) is never read.
        {"cut off past the limit", std::string(300, '['), wide, Kind::TooDeep, "nested deeper than 256 levels"},
        {"cut off within the limit", std::string(200, '['), wide, Kind::Malformed, "parse error at line 1, column 201"},
        {"70,000 deep, as one request was", R"({"messages":[],"x":)" + arrays(70'000) + "}", wide, Kind::TooDeep,
         "nested deeper than 256 levels"},
        {"wide rather than deep", wide_array(100'000), wide, std::nullopt, ""},
        {"at the size limit", R"({"a":"xx"})", {.max_bytes = 10}, std::nullopt, ""},
        {"one byte over", R"({"a":"xxx"})", {.max_bytes = 10}, Kind::TooLarge, "larger than 10 bytes"},
        {"not JSON", "not json", wide, Kind::Malformed, "parse error at line 1, column 2"},
        {"empty", "", wide, Kind::Malformed, "parse error at line 1, column 1"},
        {"trailing text", R"({"a":1} x)", wide, Kind::Malformed, "parse error at line 1, column 9"},
    };
    for (const auto& c : cases) {
        const auto doc = bounded_json::parse<Json>(c.text, c.limits);
        const auto checked = bounded_json::check(c.text, c.limits);
        EXPECT_EQ(doc.has_value(), checked.has_value()) << c.label;
        if (!c.refused) {
            ASSERT_TRUE(doc) << c.label << ": " << bounded_json::describe(doc.error(), c.limits);
            EXPECT_EQ(*doc, Json::parse(c.text)) << c.label;
            continue;
        }
        ASSERT_FALSE(doc) << c.label;
        EXPECT_EQ(doc.error().kind, *c.refused) << c.label;
        EXPECT_TRUE(bounded_json::describe(doc.error(), c.limits).starts_with(c.says))
            << c.label << ": " << bounded_json::describe(doc.error(), c.limits);
        ASSERT_FALSE(checked) << c.label;
        EXPECT_EQ(checked.error().kind, *c.refused) << c.label;
    }
}

// A malformed text keeps the parser's own message, prefix and place included, and says whether the
// fault came after a whole value.
TEST(BoundedJson, MalformedTextKeepsTheParsersWords) {
    const Limits limits{.max_bytes = 1024};
    const auto cut = bounded_json::parse<Json>(R"({"a":)", limits);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().what,
              "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing value - "
              "unexpected end of input; expected '[', '{', or a literal");
    EXPECT_FALSE(cut.error().after_value);
    const auto trailing = bounded_json::parse<Json>(R"({"a":1}{})", limits);
    ASSERT_FALSE(trailing);
    EXPECT_TRUE(trailing.error().after_value) << trailing.error().what;
    // Member order as written, for the ordered document.
    const auto doc = bounded_json::parse<Json>(R"({"z":1,"a":2})", limits);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace tolvi
