// The SSE line splitter and usage extraction.
#include <gtest/gtest.h>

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
    using protocol::Json;
    struct Case { const char* json; std::uint64_t prompt; std::uint64_t completion; };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":7,"completion_tokens":12}})", 7, 12},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})", 0, 0},
        {R"({"usage":{"prompt_tokens":"7"}})", 0, 0},
        {R"({"usage":null})", 0, 0},
        {R"({"choices":[]})", 0, 0},
        {R"([1])", 0, 0},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", 18446744073709551615ull, 0},
    };
    for (const auto& c : cases) {
        const auto u = proxy::extract_usage(Json::parse(c.json));
        EXPECT_EQ(u.prompt_tokens, c.prompt) << c.json;
        EXPECT_EQ(u.completion_tokens, c.completion) << c.json;
    }
}
