// Token counting from streamed chat-completion events. The scanner must give what reading the
// payload into a document gives, so every case is also run through that document-based reading.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/event_scan.h"
#include "support/document_scan.h"

using namespace std::string_literals;
using tolvi::proxy::EventScan;
using tolvi::proxy::scan_event;

namespace tolvi::proxy {

void PrintTo(const EventScan& s, std::ostream* os) {
    const auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"s; };
    *os << "{prompt=" << opt(s.prompt_tokens) << ", completion=" << opt(s.completion_tokens)
        << ", deltas=" << s.output_deltas << ", finished=" << s.finished << ", no_choices=" << s.no_choices
        << ", usage=" << s.usage << "}";
}

}  // namespace tolvi::proxy

namespace {

using tolvi::test::document_scan;

// The payload with unprintable bytes shown as \xNN, for failure messages.
std::string printable(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7f) {
            out += ch;
        } else {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string usage_with(std::string_view prompt) { return R"({"usage":{"prompt_tokens":)" + std::string(prompt) + "}}"; }

constexpr std::uint64_t kMax = 18446744073709551615ull;
const EventScan kEmpty{};
const EventScan kOneDelta{{}, {}, 1};
const EventScan kPromptFive{5, {}, 0, false, false, true};
const EventScan kBareUsage{{}, {}, 0, false, false, true};  // a "usage" object with no count that counts

// Each case states what it should give, and the document reading must agree, so a case that
// misjudges how the document treats the payload fails too.
struct Case {
    std::string payload;
    EventScan expected;  // {prompt, completion, deltas, finished, no_choices, usage}
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(document_scan(c.payload), c.expected) << "document, payload: " << printable(c.payload);
        EXPECT_EQ(scan_event(c.payload), c.expected) << "scan, payload: " << printable(c.payload);
    }
}

TEST(EventScan, TypicalEvents) {
    check({
        {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
         R"("choices":[{"index":0,"delta":{"content":"hello"},"finish_reason":null}]})",
         kOneDelta},
        {R"({"id":"c","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})",
         {12, 34, 0, false, true, true}},
        {R"({"usage":{"prompt_tokens":3},"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
         {3, {}, 2, false, false, true}},
        {R"({"usage":null,"choices":[{"delta":{"content":"x"}}]})", kOneDelta},
        {R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":null}]})", kEmpty},
        {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", {{}, {}, 0, true, false}},
        // Each choice on its own: empty content counts, null content / null delta / no delta do
        // not, and neither do elements that are not objects, including a nested array of choices.
        {R"({"choices":[{"delta":{"content":""}},{"delta":{"content":null}},{"delta":null},{},)"
         R"(5,"s",null,[{"delta":{"content":"x"}}],{"delta":[{"content":"x"}]},{"delta":{"content":["x"]}},)"
         R"({"delta":{"content":{"text":"x"}}},{"delta":{"content":"y"}}]})",
         {{}, {}, 2}},
        {R"({"choices":{"0":{"delta":{"content":"a"}}}})", kEmpty},
        {R"({})", kEmpty},
        {"\n\t {\r\n\"usage\" :\t{ \"prompt_tokens\" : 5 ,\"completion_tokens\"\n:\n6 } } \r\n\t",
         {5, 6, 0, false, false, true}},
    });
}

TEST(EventScan, RepeatedKeysKeepTheLastValue) {
    check({
        {R"({"usage":{"prompt_tokens":5},"usage":3})", kEmpty},
        {R"({"usage":3,"usage":{"prompt_tokens":5}})", kPromptFive},
        // The later "usage" replaces the earlier one as a whole; fields are not merged.
        {R"({"usage":{"prompt_tokens":5,"completion_tokens":6},"usage":{"completion_tokens":7}})",
         {{}, 7, 0, false, false, true}},
        {R"({"usage":{"prompt_tokens":5,"prompt_tokens":-1}})", kBareUsage},
        {R"({"usage":{"prompt_tokens":"5","prompt_tokens":5}})", kPromptFive},
        {R"({"usage":{"prompt_tokens":5,"prompt_tokens":{"prompt_tokens":6}}})", kBareUsage},
        {R"({"choices":[{"delta":{"content":"a","content":1}}]})", kEmpty},
        {R"({"choices":[{"delta":{"content":1,"content":"a"}}]})", kOneDelta},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", kOneDelta},
        {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", kEmpty},
        {R"({"choices":[{"delta":{"content":"a"},"delta":null}]})", kEmpty},
        {R"({"choices":[{"delta":{},"delta":{"content":"a"}}]})", kOneDelta},
        {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", kOneDelta},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":5})", kEmpty},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", {{}, {}, 0, false, true}},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
         kOneDelta},
        {R"({"choices":5,"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {{}, {}, 2}},
    });
}

// What the two real servers send besides content: thinking text, tool calls, the end of a choice,
// and an event that only reports usage.
TEST(EventScan, ReasoningToolCallsAndTheEndOfAnAnswer) {
    const EventScan kFinished{{}, {}, 0, true, false};
    const EventScan kOneFinished{{}, {}, 1, true, false};
    check({
        // mlx-lm: role in every delta, thinking as "reasoning"; vllm-mlx: "reasoning_content".
        {R"({"id": "c", "choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "reasoning": "The user"}}]})",
         kOneDelta},
        {R"({"choices":[{"index":0,"delta":{"reasoning_content":"hm"},"finish_reason":null}],"usage":null})",
         kOneDelta},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{}"},"type":"function","id":"t","index":0}]}}]})",
         kOneDelta},
        // An empty tool-call list and null or non-string thinking carry nothing.
        {R"({"choices":[{"delta":{"tool_calls":[]}},{"delta":{"reasoning":null}},{"delta":{"reasoning_content":1}}]})",
         kEmpty},
        {R"({"choices":[{"delta":{"tool_calls":{"0":1}}},{"delta":{"tool_calls":[[]]}}]})", kOneDelta},
        // Content and reasoning in one delta count once.
        {R"({"choices":[{"delta":{"content":"a","reasoning":"b"}}]})", kOneDelta},
        // vllm-mlx on "length": the last token's content and the usage share the finishing event.
        {R"({"choices":[{"index":0,"delta":{"content":" help"},"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})",
         {12, 8, 1, true, false, true}},
        {R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop"}]})", kFinished},
        {R"({"choices":[{"finish_reason":"tool_calls","delta":{"tool_calls":[{"index":0}]}}]})", kOneFinished},
        // Only a string ends a choice; the last "finish_reason" of a choice decides.
        {R"({"choices":[{"finish_reason":null},{"finish_reason":1},{"finish_reason":["stop"]}]})", kEmpty},
        {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", kEmpty},
        {R"({"choices":[{"finish_reason":null,"finish_reason":"stop"}]})", kFinished},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"finish_reason":"stop"}]})", kFinished},
        {R"({"choices":[{"finish_reason":"stop"}],"choices":[{"delta":{"content":"a"}}]})", kOneDelta},
        // A finish_reason outside a choice, or a repeated key in the delta, as a document reads it.
        {R"({"finish_reason":"stop","choices":[{"delta":{"finish_reason":"stop"}}]})", kEmpty},
        {R"({"choices":[{"delta":{"tool_calls":[1],"tool_calls":[]}}]})", kEmpty},
        {R"({"choices":[{"delta":{"reasoning":"x","reasoning":null,"content":"y"}}]})", kOneDelta},
        // "choices" empty only when it is an empty array, by its last occurrence.
        {R"({"choices":[],"choices":[{}]})", kEmpty},
        {R"({"choices":[[]]})", kEmpty},
        {R"({"choices":[null]})", kEmpty},
        {R"({"choices":[]})", {{}, {}, 0, false, true}},
    });
}

TEST(EventScan, OnlyNonNegativeIntegerTokensCount) {
    struct Number {
        const char* text;
        std::optional<std::uint64_t> prompt;
    };
    const Number numbers[] = {
        {"0", 0},
        {"5", 5},
        {"-0", 0},  // an integer, not a float, and not negative
        {"-1", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 9223372036854775808ull},  // past int64, still unsigned
        {"18446744073709551615", kMax},
        {"18446744073709551616", std::nullopt},  // past uint64 the parser makes it a float
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E+2", std::nullopt},
        {"0.0", std::nullopt},
        {"-0.0", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[5]", std::nullopt},
        {R"({"value":5})", std::nullopt},
    };
    std::vector<Case> cases;
    for (const auto& n : numbers) cases.push_back({usage_with(n.text), {n.prompt, {}, 0, false, false, true}});
    // Not numbers at all, or one a double cannot hold: the payload is invalid.
    for (const char* bad : {"05", "+5", "1.", ".5", "1e", "-", "NaN", "Infinity", "0x5", "1e400", "-1e400"}) {
        cases.push_back({usage_with(bad), kEmpty});
    }
    check(cases);
}

TEST(EventScan, OnlyTheExpectedPlacesCount) {
    check({
        {R"({"choices":[{"usage":{"prompt_tokens":5},"delta":{"content":"a"}}]})", kOneDelta},
        {R"({"x":{"usage":{"prompt_tokens":5}},"y":{"choices":[{"delta":{"content":"a"}}]}})", kEmpty},
        {R"({"x":[{"usage":{"prompt_tokens":5}}],"usage":{"x":{"prompt_tokens":6}}})", kBareUsage},
        {R"({"usage":{"prompt_tokens":5,"x":{"prompt_tokens":6}}})", kPromptFive},
        {R"({"usage":{"x":{"prompt_tokens":6,"completion_tokens":7},"prompt_tokens":5}})", kPromptFive},
        {R"({"usage":{"usage":{"prompt_tokens":5},"completion_tokens":2}})", {{}, 2, 0, false, false, true}},
        {R"({"usage":{"choices":[{"delta":{"content":"a"}}]}})", kBareUsage},
        {R"({"delta":{"content":"a"}})", kEmpty},
        {R"({"content":"a","prompt_tokens":5})", kEmpty},
        {R"({"choices":[{"content":"a"}]})", kEmpty},
        {R"({"choices":[{"delta":{"x":{"content":"a"}}}]})", kEmpty},
        {R"({"choices":[{"message":{"delta":{"content":"a"}}}]})", kEmpty},
        {R"({"choices":[{"delta":{"delta":{"content":"a"}}}]})", kEmpty},
        {R"({"choices":[{"choices":[{"delta":{"content":"a"}}]}]})", kEmpty},
        // Whatever nests beside the path must not disturb where the scanner thinks it is.
        {R"({"choices":[{"x":[[{}],{"a":[]}],"delta":{"y":{"z":[1,{}]},"content":"a","w":[]},"v":{}},)"
         R"({"delta":{"content":"b"}}],"q":[{"usage":1}],"usage":{"r":[{}],"prompt_tokens":5}})",
         {5, {}, 2, false, false, true}},
        // A top-level value other than an object gives nothing.
        {R"([{"choices":[{"delta":{"content":"a"}}]}])", kEmpty},
        {R"("usage")", kEmpty},
        {"5", kEmpty},
        {"null", kEmpty},
    });
}

TEST(EventScan, KeysAndStrings) {
    check({
        // Keys are compared after unescaping.
        {R"({"us\u0061ge":{"prompt\u005ftokens":5}})", kPromptFive},
        {R"({"choices":[{"d\u0065lta":{"c\u006fntent":"a"}}]})", kOneDelta},
        {R"({"Usage":{"prompt_tokens":5}})", kEmpty},
        {R"({"usage ":{"prompt_tokens":5}})", kEmpty},
        {R"({"usage\u0000":{"prompt_tokens":5}})", kEmpty},
        {R"({"choices":[{"delta":{"contents":"a"}}]})", kEmpty},
        // Structure inside strings is only text.
        {R"({"id":"\"usage\":{\"prompt_tokens\":5}","choices":[{"delta":{"content":"}]}{[\"content\":"}}]})",
         kOneDelta},
        {R"({"id":"\\","usage":{"prompt_tokens":1}})", {1, {}, 0, false, false, true}},
        {R"({"id":"\\\"},\"usage\":{\"prompt_tokens\":1}}"})", kEmpty},
        // Escapes and UTF-8 in content: valid ones count; anything the parser rejects spoils the payload.
        {R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n\t\/\b\f\r"}}]})", kOneDelta},
        {"{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}]}", kOneDelta},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", kEmpty},
        {R"({"choices":[{"delta":{"content":"\udc00\ud800"}}]})", kEmpty},
        {R"({"choices":[{"delta":{"content":"\x41"}}]})", kEmpty},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", kEmpty},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", kEmpty},     // overlong
        {"{\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\"}}]}", kEmpty},     // cut short
        {"{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", kEmpty},  // encoded surrogate
        {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", kEmpty},          // raw control character
        {"{\"id\":\"\xff\",\"usage\":{\"prompt_tokens\":5}}", kEmpty},
    });
}

TEST(EventScan, InvalidOrTrailingInputGivesNothing) {
    const std::string chunk = R"({"usage":{"prompt_tokens":5},"choices":[{"delta":{"content":"a"}}]})";
    std::vector<Case> cases = {
        {"", kEmpty},
        {"   ", kEmpty},
        {chunk + " x", kEmpty},
        {chunk + "{}", kEmpty},
        {chunk + ",", kEmpty},
        {chunk + "]", kEmpty},
        {chunk + "\xc3\xa9", kEmpty},
        {R"({"usage":{"prompt_tokens":5},})", kEmpty},
        {R"({/*c*/"usage":{"prompt_tokens":5}})", kEmpty},
        {R"({'usage':{'prompt_tokens':5}})", kEmpty},
        {R"({"usage":{"prompt_tokens":5}"choices":[]})", kEmpty},
        {R"({"usage":{"prompt_tokens":5},"choices":[{"delta":{"content":"a"}},]})", kEmpty},
        {R"({"choices":[{"delta":{"content":"a"}}]]})", kEmpty},
        {R"({"choices":[{"delta":{"content":"a"}]}})", kEmpty},
        // The parser skips a byte-order mark at the very start, nowhere else.
        {"\xef\xbb\xbf" + chunk, {5, {}, 1, false, false, true}},
        {" \xef\xbb\xbf" + chunk, kEmpty},
        {"\xef\xbb" + chunk, kEmpty},
        // The parser takes a NUL byte between tokens as the end of the input, so what follows it
        // is never read.
        {chunk + "\0 garbage"s, {5, {}, 1, false, false, true}},
        {"\0"s + chunk, kEmpty},
        {R"({"usage":{"prompt_tokens":5)" + "\0}}"s, kEmpty},
    };
    // Every proper prefix of a valid event is incomplete.
    for (std::size_t n = 0; n < chunk.size(); ++n) cases.push_back({chunk.substr(0, n), kEmpty});
    cases.push_back({chunk, {5, {}, 1, false, false, true}});
    check(cases);
}

TEST(EventScan, DeepNestingAndManyChoices) {
    constexpr std::size_t kDepth = 100000;
    const std::string deep_arrays = repeat("[", kDepth) + repeat("]", kDepth);
    const std::string deep_objects = repeat(R"({"usage":)", kDepth) + "1" + repeat("}", kDepth);
    // The deep values sit last in their objects: the document reading copies an ordered object's
    // earlier members, recursively, when a later key makes room for itself, and a copy this deep
    // overflows the stack.
    check({
        {R"({"usage":{"prompt_tokens":5},"choices":[{"delta":{"content":"a"},"x":)" + deep_arrays + "}]}",
         {5, {}, 1, false, false, true}},
        {R"({"usage":{"prompt_tokens":5},"choices":[{"delta":{"content":"a","x":)" + deep_objects + "}}]}",
         {5, {}, 1, false, false, true}},
        {deep_objects, kBareUsage},
        {R"({"usage":{"prompt_tokens":5},"x":)" + repeat("[", kDepth), kEmpty},
        {R"({"choices":[)" + repeat(R"({"delta":{"content":"a"}},)", 4999) + R"({"delta":{"content":"a"}}]})",
         {{}, {}, 5000}},
    });
    // Deep values followed by more members, where the document reading cannot follow: after
    // stepping out of them the scanner must be back where it was.
    const std::string after_deep = R"({"x":)" + deep_objects + R"(,"choices":[{"y":)" + deep_arrays +
                                   R"(,"delta":{"z":)" + deep_objects +
                                   R"(,"content":"a"}},{"delta":{"content":"b"}}],"usage":{"w":)" + deep_arrays +
                                   R"(,"prompt_tokens":5}})";
    EXPECT_EQ(scan_event(after_deep), (EventScan{5, {}, 2, false, false, true}));
}

// Builds JSON-ish payloads around the keys the scanner looks for, placed at random depths with
// values of every type, plus broken copies of them. Uses its own reduction of the engine's output
// (not std:: distributions, which differ between standard libraries) so a seed means the same
// payloads everywhere.
class PayloadGenerator {
public:
    explicit PayloadGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string payload() {
        std::string out;
        space(out);
        if (chance(90)) {
            object(out, Shape::Top, 0);
        } else {
            value(out, "", 0);
        }
        space(out);
        return out;
    }

    // One random edit: cut short, replace, drop, insert, or append.
    std::string mutate(std::string s) {
        static constexpr std::string_view kBytes = R"({}[]:,"\ -0159.eEu)";
        const auto byte = [&] { return chance(70) ? kBytes[below(kBytes.size())] : static_cast<char>(below(256)); };
        if (s.empty()) return std::string(1, byte());
        const std::size_t at = below(s.size());
        switch (below(5)) {
            case 0: s.resize(at); break;
            case 1: s[at] = byte(); break;
            case 2: s.erase(at, 1); break;
            case 3: s.insert(at, 1, byte()); break;
            default: s += byte(); break;
        }
        return s;
    }

private:
    // What the surrounding key suggests the value should look like, so that counting paths are
    // reached often; any value can still appear anywhere.
    enum class Shape { Any, Top, Usage, Choice, Delta };

    static constexpr std::array<std::string_view, 6> kKeys = {"usage",   "choices",       "delta",
                                                              "content", "prompt_tokens", "completion_tokens"};
    static constexpr std::array<std::string_view, 10> kOddKeys = {R"(us\u0061ge)",  R"(c\u006fntent)",
                                                                  "Usage",          "delta ",
                                                                  R"(usage\u0000)", "id",
                                                                  "index",          "role",
                                                                  "finish_reason",  R"(\"usage\")"};
    static constexpr std::array<std::string_view, 17> kNumbers = {"0",
                                                                  "1",
                                                                  "5",
                                                                  "42",
                                                                  "-0",
                                                                  "-1",
                                                                  "1.0",
                                                                  "1e2",
                                                                  "2E-1",
                                                                  "-0.0",
                                                                  "0.5",
                                                                  "18446744073709551615",
                                                                  "18446744073709551616",
                                                                  "9223372036854775808",
                                                                  "-9223372036854775808",
                                                                  "-9223372036854775809",
                                                                  "123456789012345678901234567890"};
    static constexpr std::array<std::string_view, 13> kStrings = {R"("")",
                                                                  R"("hello")",
                                                                  R"("usage")",
                                                                  R"("content")",
                                                                  R"("{\"usage\":{\"prompt_tokens\":5}}")",
                                                                  R"("]}[{")",
                                                                  R"("\\")",
                                                                  R"("\"")",
                                                                  R"("\u00e9")",
                                                                  "\"caf\xc3\xa9\"",
                                                                  R"("\ud83d\ude00")",
                                                                  R"("a\nb")",
                                                                  R"("\/")"};
    // Values the parser rejects; rare, since one spoils the whole payload.
    static constexpr std::array<std::string_view, 7> kBroken = {"1e400",         "01", "-", R"("\ud800")", "\"\xff\"",
                                                                "\"tab\there\"", "nul"};

    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    bool chance(std::size_t percent) { return below(100) < percent; }

    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& from) {
        return from[below(N)];
    }

    void space(std::string& out) {
        static constexpr std::array<std::string_view, 5> kSpace = {" ", "\n", "\t", "\r\n", "  "};
        if (chance(15)) out += pick(kSpace);
    }

    void string(std::string& out) { out += chance(2) ? pick(kBroken) : pick(kStrings); }

    void number(std::string& out) {
        if (chance(2)) {
            out += pick(kBroken);
        } else if (chance(70)) {
            out += pick(kNumbers);
        } else {
            if (chance(20)) out += '-';
            out += std::to_string(rng_() >> below(64));
        }
    }

    std::string_view key_for(Shape shape) {
        switch (shape) {
            case Shape::Top: return pick(std::array<std::string_view, 4>{"usage", "choices", "id", "choices"});
            case Shape::Usage:
                return pick(std::array<std::string_view, 4>{"prompt_tokens", "completion_tokens", "total_tokens",
                                                            "prompt_tokens"});
            case Shape::Choice: return pick(std::array<std::string_view, 3>{"delta", "index", "delta"});
            case Shape::Delta: return pick(std::array<std::string_view, 3>{"content", "role", "content"});
            case Shape::Any: break;
        }
        return chance(75) ? pick(kKeys) : pick(kOddKeys);
    }

    void object(std::string& out, Shape shape, int depth) {
        out += '{';
        // Objects on a counting path are rarely empty; repeated keys come up often either way.
        const std::size_t members = shape == Shape::Any ? below(5) : 1 + below(3);
        for (std::size_t i = 0; i < members; ++i) {
            if (i > 0) out += ',';
            space(out);
            // Mostly keys that fit where we are, some from anywhere.
            const std::string_view k = chance(80) ? key_for(shape) : key_for(Shape::Any);
            out += '"';
            out += k;
            out += '"';
            space(out);
            out += ':';
            space(out);
            value(out, k, depth + 1);
            space(out);
        }
        out += '}';
    }

    void array(std::string& out, Shape element, int depth) {
        out += '[';
        const std::size_t elements = below(5);
        for (std::size_t i = 0; i < elements; ++i) {
            if (i > 0) out += ',';
            space(out);
            if (element == Shape::Choice && chance(85)) {
                object(out, Shape::Choice, depth + 1);
            } else {
                value(out, "", depth + 1);
            }
            space(out);
        }
        out += ']';
    }

    void value(std::string& out, std::string_view key, int depth) {
        const bool deep = depth >= 7;
        if (chance(80)) {
            if (!deep && key == "usage") return object(out, Shape::Usage, depth);
            if (!deep && key == "choices") return array(out, Shape::Choice, depth);
            if (!deep && key == "delta") return object(out, Shape::Delta, depth);
            if (key == "content") return string(out);
            if (key == "prompt_tokens" || key == "completion_tokens") return number(out);
        }
        switch (below(deep ? 6u : 8u)) {
            case 0: string(out); break;
            case 1:
            case 2: number(out); break;
            case 3: out += "null"; break;
            case 4: out += "true"; break;
            case 5: out += "false"; break;
            case 6: object(out, Shape::Any, depth); break;
            default: array(out, Shape::Any, depth); break;
        }
    }

    std::mt19937_64 rng_;
};

TEST(EventScan, AgreesWithDocumentOnGeneratedPayloads) {
    PayloadGenerator gen(0x5eed'2024'0611ull);
    for (int i = 0; i < 30000; ++i) {
        const std::string p = gen.payload();
        ASSERT_EQ(scan_event(p), document_scan(p)) << "payload #" << i << ": " << printable(p);
        const std::string m = gen.mutate(p);
        ASSERT_EQ(scan_event(m), document_scan(m)) << "mutated payload #" << i << ": " << printable(m);
    }
}

}  // namespace

namespace {

// Each payload read by one StreamScanner after the ones before it gives what scan_event gives.
void check_stream(const std::vector<std::string>& payloads) {
    tolvi::proxy::StreamScanner scanner;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(scanner.scan(payloads[i]), scan_event(payloads[i]))
            << "payload #" << i << ": " << printable(payloads[i]) << " after " << (i ? printable(payloads[i - 1]) : "");
    }
}

}  // namespace

// Events that differ from the one before only inside a string are not parsed again; whatever the
// new text holds, the result is scan_event's.
TEST(StreamScanner, AgreesWithScanEventWhateverChangesInsideAString) {
    const std::string head = R"({"id":"c","choices":[{"index":0,"delta":{"content":")";
    const std::string tail = R"("},"finish_reason":null}],"usage":null})";
    // Texts for the changing string, valid and not, including escapes and UTF-8 at the edges of
    // what changed.
    const std::vector<std::string> texts = {
        "a",
        "b",
        "",
        "h\xc3\xa9llo",
        "h\xc3\xa8llo",
        "\\n",
        "\\t",
        "\\x",
        "\\",
        "\\\\",
        "\\\"",
        "\"",
        "a\"b",
        "\\u00e9",
        "\\u00E9",
        "\\u00g9",
        "\\ud83d\\ude00",
        "\\ud83d",
        "\\ude00",
        "\\ud83d\\u0041",
        "\x01",
        "\x7f",
        "\xc0\xaf",
        "\xe0\x80\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf0\x9f\x98\x80",
        "\xff",
        "\xc3",
        "a\\",
        "\\u12",
        "\\/",
        "x\":1,\"content\":\"y",
        "\":{\"usage\":{\"prompt_tokens\":5}},\"z\":\"",
    };
    std::vector<std::string> stream;
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            stream.push_back(head + a + tail);
            stream.push_back(head + b + tail);
        }
    }
    check_stream(stream);
    // What changes is a key, a number, the structure, or a string next to the one that changed.
    check_stream({
        R"({"choices":[{"delta":{"content":"a"}}]})",
        R"({"choices":[{"delta":{"reasoning":"a"}}]})",
        R"({"choices":[{"delta":{"contenu":"a"}}]})",
        R"({"choices":[{"delta":{"content" :"a"}}]})",
        R"({"created":1,"choices":[{"delta":{"content":"a"}}]})",
        R"({"created":2,"choices":[{"delta":{"content":"a"}}]})",
        R"({"usage":{"prompt_tokens":1},"choices":[]})",
        R"({"usage":{"prompt_tokens":2},"choices":[]})",
        R"({"usage":{"prompt_tokens":"2"},"choices":[]})",
        R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]} x)",
        R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})",
        R"("just a string")",
        R"("just a strinG")",
        R"({"a":"x","b":"y"})",
        R"({"a":"x","c":"y"})",
        R"({"a":"x" ,"c":"y"})",
        R"({"a":"xy"  ,"c":"y"})",
        R"({"a":"xy"  : "c"})",
    });
    // One string changes over and over, then another before or after it, then the first again.
    check_stream({
        R"({"id":"c1","choices":[{"delta":{"content":"a"},"finish_reason":null}]})",
        R"({"id":"c1","choices":[{"delta":{"content":"b"},"finish_reason":null}]})",
        R"({"id":"c1","choices":[{"delta":{"content":"cc"},"finish_reason":null}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"cc"},"finish_reason":null}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"d"},"finish_reason":null}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"e"},"finish_reason":"stop"}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"e"},"finish_reason":"length"}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"f"},"finish_reason":"length"}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"f"},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})",
        R"({"id":"c2","choices":[{"delta":{"content":"g"},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})",
        R"({"id":"c2","choices":[{"delta":{"content":"g","x":"h"},"finish_reason":"length"}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"g":"h"},"finish_reason":"length"}]})",
        R"({"id":"c2","choices":[{"delta":{"content":"i","x":"h"},"finish_reason":"length"}]})",
    });
    // Generated payloads, each followed by copies with one string's text replaced at random.
    PayloadGenerator gen(0x5eed'2026'1216ull);
    std::mt19937_64 rng(7);
    std::vector<std::string> generated;
    for (int i = 0; i < 3000; ++i) {
        const std::string p = gen.payload();
        generated.push_back(p);
        for (int k = 0; k < 3; ++k) {
            const auto quote = p.find('"', rng() % (p.size() + 1));
            if (quote == std::string::npos) break;
            std::string q = p;
            q.insert(quote + 1, texts[rng() % texts.size()]);
            generated.push_back(std::move(q));
        }
    }
    check_stream(generated);
}
