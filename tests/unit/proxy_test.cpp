// The SSE line splitter and usage extraction.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/proxy.h"

using namespace tolvi;

namespace {

std::vector<std::string> split(const std::vector<std::string>& portions) {
    proxy::SseLineSplitter s;
    std::vector<std::string> lines;
    for (const auto& p : portions) {
        s.feed(p);
        while (auto line = s.next_line()) lines.push_back(*line);
    }
    return lines;
}

}  // namespace

TEST(SseLineSplitter, Table) {
    struct Case { std::vector<std::string> portions; std::vector<std::string> lines; };
    const Case cases[] = {
        {{"data: a\n\ndata: [DONE]\n"}, {"data: a", "", "data: [DONE]"}},
        {{"data: a\r\n\r\n"}, {"data: a", ""}},
        {{"data: a\r\r\n"}, {"data: a"}},
        {{"da", "ta: a", "\n"}, {"data: a"}},
        // é (C3 A9) split across two portions arrives whole.
        {{"data: caf\xc3", "\xa9\n"}, {"data: caf\xc3\xa9"}},
        // 😀 split byte by byte.
        {{"x\xf0", "\x9f", "\x98", "\x80\n"}, {"x\xf0\x9f\x98\x80"}},
        // Invalid bytes inside a line become U+FFFD.
        {{"a\xff" "b\n"}, {"a\xEF\xBF\xBD" "b"}},
        // No final line feed: the tail is not a line.
        {{"data: a\ndata: b"}, {"data: a"}},
        {{": comment\nevent: x\n"}, {": comment", "event: x"}},
        {{"\n\n\n"}, {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.portions), c.lines) << c.portions.front();
}

TEST(ExtractUsage, OnlyNonNegativeIntegersCount) {
    struct Case { std::string json; std::optional<protocol::UsageInfo> usage; };
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":7,"completion_tokens":12}})", protocol::UsageInfo{7, 12}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})", protocol::UsageInfo{0, 0}},
        {R"({"usage":{"prompt_tokens":"7"}})", protocol::UsageInfo{0, 0}},
        {R"({"usage":null})", protocol::UsageInfo{0, 0}},
        {R"({"choices":[]})", protocol::UsageInfo{0, 0}},
        {R"([1])", protocol::UsageInfo{0, 0}},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})",
         protocol::UsageInfo{18446744073709551615ull, 0}},
        {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})", protocol::UsageInfo{0, 2}},
        // An answer nested a million levels deep costs one pass, not a stack per level.
        {R"({"choices":)" + deep + R"(,"usage":{"prompt_tokens":3,"completion_tokens":4}})", protocol::UsageInfo{3, 4}},
        {deep, protocol::UsageInfo{0, 0}},
        {"{\"usage\":", std::nullopt},
        {"not json", std::nullopt},
        {"{\"a\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::extract_usage(c.json), c.usage) << c.json.substr(0, 80);
}
