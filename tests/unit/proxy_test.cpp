// The SSE line splitter and usage extraction.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy/proxy.h"
#include "proxy/relay.h"

using namespace tolvi;

namespace {

// Feeds the portions one by one to a single splitter, so a line or a character cut between two
// portions is held there until the rest arrives. Nothing is flushed after the last portion, so an
// unterminated tail never shows up in the result.
std::vector<std::string> split(const std::vector<std::string>& portions) {
    proxy::SseLineSplitter s;
    std::vector<std::string> lines;
    for (const auto& p : portions) {
        // Draining after each feed takes out the lines that portion completed. A blank line comes
        // back as a present value holding an empty string, so it does not end the loop; only the
        // absence of a complete line does.
        s.feed(p);
        while (auto line = s.next_line()) lines.push_back(*line);
    }
    return lines;
}

}  // namespace

// Each row gives the portions as they arrive and the lines expected from them, without their
// endings. Carriage returns before the line feed go too, even two of them: "data: a\r\r\n" gives
// "data: a". Blank lines are kept, because they separate events in SSE.
TEST(SseLineSplitter, Table) {
    struct Case {
        std::vector<std::string> portions;
        std::vector<std::string> lines;
    };
    // The literals holding \xff and \xBD are broken before the letter b on purpose: b is a hex
    // digit, and in one literal the escape would swallow it.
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
        {{"a\xff"
          "b\n"},
         {"a\xEF\xBF\xBD"
          "b"}},
        // No final line feed: the tail is not a line.
        {{"data: a\ndata: b"}, {"data: a"}},
        {{": comment\nevent: x\n"}, {": comment", "event: x"}},
        {{"\n\n\n"}, {"", "", ""}},
    };
    // The message names a row by its first portion and is built only on failure, so a row needs at
    // least one portion.
    for (const auto& c : cases) EXPECT_EQ(split(c.portions), c.lines) << c.portions.front();
}

TEST(ExtractUsage, OnlyNonNegativeIntegersWithinTheBoundCount) {
    struct Case {
        std::string json;
        std::optional<protocol::UsageInfo> usage;
    };
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":7,"completion_tokens":12}})", protocol::UsageInfo{7, 12}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})", protocol::UsageInfo{0, 0}},
        {R"({"usage":{"prompt_tokens":"7"}})", protocol::UsageInfo{0, 0}},
        {R"({"usage":null})", protocol::UsageInfo{0, 0}},
        {R"({"choices":[]})", protocol::UsageInfo{0, 0}},
        {R"([1])", protocol::UsageInfo{0, 0}},
        // A count past kMaxTokenCount is refused, not taken (it would wrap the node's totals).
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":5}})", protocol::UsageInfo{0, 5}},
        {R"({"usage":{"prompt_tokens":1000000000,"completion_tokens":1000000001}})",
         protocol::UsageInfo{1'000'000'000, 0}},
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

TEST(PrepareRequest, OneModelUsageAskedForAndNothingLoadedFromElsewhere) {
    const std::string served = "mlx-community/Qwen3.5-9B-MLX-4bit";
    struct Case {
        std::string body;
        std::string sent;  // the body as the server gets it; empty when refused
        bool changed, added_usage;
        std::string refusal = "";  // for a model that is not a string
    };
    const Case cases[] = {
        // The served model, not streamed: nothing to change.
        {R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","messages":[]})",
         R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","messages":[]})", false, false},
        // No model, or null: the served one; a stream asks for usage, with the key itself.
        {R"({"stream":true,"messages":[]})",
         R"({"stream":true,"messages":[],"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream_options":{"include_usage":true}})",
         true, true},
        {R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":true})",
         R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":true,"stream_options":{"include_usage":true}})", true,
         true},
        {R"({"model":null,"messages":[]})", R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","messages":[]})", true,
         false},
        // The client's own stream_options, whatever they say, go through untouched.
        {R"({"stream":true,"stream_options":{},"model":"mlx-community/Qwen3.5-9B-MLX-4bit"})",
         R"({"stream":true,"stream_options":{},"model":"mlx-community/Qwen3.5-9B-MLX-4bit"})", false, false},
        {R"({"stream":true,"stream_options":{"include_usage":false},"model":"mlx-community/Qwen3.5-9B-MLX-4bit"})",
         R"({"stream":true,"stream_options":{"include_usage":false},"model":"mlx-community/Qwen3.5-9B-MLX-4bit"})",
         false, false},
        // Only the literal true streams.
        {R"({"stream":"true","model":"mlx-community/Qwen3.5-9B-MLX-4bit"})",
         R"({"stream":"true","model":"mlx-community/Qwen3.5-9B-MLX-4bit"})", false, false},
        // Whatever would make mlx_lm.server load other weights goes.
        {R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","adapters":"/etc","draft_model":"evil/repo","x":1})",
         R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","x":1})", true, false},
        // Another model is refused; so is a name that differs in case only.
        {R"({"model":"mlx-community/Llama-3.2-3B-Instruct-4bit"})", "", false, false},
        {R"({"model":"MLX-community/Qwen3.5-9B-MLX-4bit","stream":true})", "", false, false},
        // A model that is not a name is refused whatever it holds.
        {R"({"model":7})", "", false, false, "'model' must be a string, not a number"},
        {R"({"model":["mlx-community/Qwen3.5-9B-MLX-4bit"]})", "", false, false,
         "'model' must be a string, not an array"},
        {R"({"model":{"id":"mlx-community/Qwen3.5-9B-MLX-4bit"},"stream":true})", "", false, false,
         "'model' must be a string, not an object"},
        {R"({"model":false})", "", false, false, "'model' must be a string, not a boolean"},
        // Not an object: for the server to refuse.
        {R"([1,2])", R"([1,2])", false, false},
    };
    for (const auto& c : cases) {
        auto body = protocol::Json::parse(c.body);
        const auto prepared = proxy::prepare_request(body, served);
        if (c.sent.empty()) {
            ASSERT_FALSE(prepared) << c.body;
            const auto sent = protocol::Json::parse(c.body);
            const auto& model = sent["model"];
            if (model.is_string()) {
                EXPECT_EQ(prepared.error().status, 404);
                EXPECT_EQ(prepared.error().code, "model_not_found");
                EXPECT_EQ(prepared.error().message, "model '" + model.get<std::string>() +
                                                        "' is not served by this node (it serves '" + served + "')");
            } else {
                EXPECT_EQ(prepared.error().status, 400) << c.body;
                EXPECT_EQ(prepared.error().code, "invalid_type");
                EXPECT_EQ(prepared.error().message, c.refusal) << c.body;
            }
            EXPECT_EQ(body, sent) << "a refused body is left as it was";
            continue;
        }
        ASSERT_TRUE(prepared) << c.body;
        EXPECT_EQ(body.dump(), c.sent) << c.body;
        EXPECT_EQ(prepared->changed, c.changed) << c.body;
        EXPECT_EQ(prepared->added_usage, c.added_usage) << c.body;
        // The text sent: the client's own where only the usage request went in, as read back.
        const auto text = proxy::request_text(body, c.body, *prepared);
        EXPECT_EQ(protocol::Json::parse(text), body) << c.body;
        if (!prepared->changed) {
            EXPECT_EQ(text, c.body);
        }
    }
    // Spacing, escapes and member order as the client wrote them.
    const std::string spaced =
        "{ \"model\": \"mlx-community/Qwen3.5-9B-MLX-4bit\", \"stream\": true,\n"
        "  \"messages\": [{\"role\": \"user\", \"content\": \"caf\\u00e9 }\"}] }\n";
    auto body = protocol::Json::parse(spaced);
    const auto prepared = proxy::prepare_request(body, served);
    ASSERT_TRUE(prepared && prepared->added_usage && !prepared->refitted);
    EXPECT_EQ(proxy::request_text(body, spaced, *prepared),
              "{ \"model\": \"mlx-community/Qwen3.5-9B-MLX-4bit\", \"stream\": true,\n"
              "  \"messages\": [{\"role\": \"user\", \"content\": \"caf\\u00e9 }\"}] "
              ",\"stream_options\":{\"include_usage\":true}}\n");
}

// The two servers' streams as they really come (mlx_lm.server and vllm-mlx): usage where each
// puts it, thinking text, tool calls, and the ways an answer ends.
TEST(AnswerMeter, CountsAsTheServerDoesAndKnowsAWholeAnswer) {
    using Line = proxy::AnswerMeter::Line;
    struct Case {
        std::string label;
        bool added_usage;
        std::vector<std::string> lines;
        std::vector<Line> readings;
        protocol::UsageInfo usage;
        bool done;
        std::string reason;  // incomplete_reason
    };
    const std::string mlx = R"(data: {"id": "c", "object": "chat.completion.chunk", "model": "m", "created": 1, )";
    const std::string vllm = R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)";
    const std::string cut = "the inference server's answer broke off: the stream ended without data: [DONE]";
    const std::string early = "the inference server's answer broke off: data: [DONE] came before any finish_reason";
    const Case cases[] = {
        {"mlx-lm thinking, usage asked for by the node",
         true,
         {": keepalive 0/12", "",
          mlx +
              R"("choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "reasoning": "Hm"}}]})",
          mlx + R"("choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "content": "Hi"}}]})",
          mlx + R"("choices": [{"index": 0, "finish_reason": "stop", "delta": {"role": "assistant"}}]})",
          R"(data: {"id": "c", "object": "chat.completion", "choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}})",
          "data: [DONE]"},
         {Line::Other, Line::Other, Line::Event, Line::Event, Line::Event, Line::Ours, Line::Done},
         {12, 3},
         true,
         ""},
        {"mlx-lm, no usage: every delta with output counts, tool calls too",
         false,
         {mlx +
              R"("choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "reasoning": "a"}}]})",
          mlx +
              R"("choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "tool_calls": [{"index": 0}]}}]})",
          mlx + R"("choices": [{"index": 0, "finish_reason": "tool_calls", "delta": {"role": "assistant"}}]})",
          "data: [DONE]"},
         {Line::Event, Line::Event, Line::Event, Line::Done},
         {0, 2},
         true,
         ""},
        {"the client asked for usage itself: relayed",
         false,
         {vllm +
              R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1}})", "data: [DONE]"},
         {Line::Event, Line::Event, Line::Done},
         {2, 1},
         true,
         ""},
        {"vllm-mlx on length: content and usage share the last event, counted once",
         true,
         {vllm + R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}],"usage":null})",
          vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
          vllm +
              R"("choices":[{"index":0,"delta":{"content":"b"},"finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
          "data: [DONE]"},
         {Line::Event, Line::Event, Line::Event, Line::Done},
         {5, 2},
         true,
         ""},
        {"vllm-mlx after a failure: [DONE] with no finish_reason",
         true,
         {vllm + R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}],"usage":null})",
          ": heartbeat", "data: [DONE]"},
         {Line::Event, Line::Other, Line::Done},
         {0, 0},
         true,
         early},
        {"mlx-lm crashed: the body ended at the close, without [DONE]",
         true,
         {mlx +
          R"("choices": [{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "content": "Hi"}}]})"},
         {Line::Event},
         {0, 1},
         false,
         cut},
        {"usage before the content: one usage per answer, the deltas after it not added",
         true,
         {vllm + R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
          vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
          vllm + R"("choices":[{"index":0,"delta":{"content":"b"},"finish_reason":"stop"}]})", "data: [DONE]"},
         {Line::Ours, Line::Event, Line::Event, Line::Done},
         {3, 2},
         true,
         ""},
        {"usage twice, and in every event: the last the server sent",
         false,
         {vllm +
              R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":4,"completion_tokens":100}})", "data: [DONE]"},
         {Line::Event, Line::Event, Line::Done},
         {4, 100},
         true,
         ""},
        {"counts past the bound, negative or fractional are not taken; the event the node asked for stays here",
         true,
         {vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":18446744073709551615}})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":1000000001,"completion_tokens":1000000000}})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":8.0}})", "data: [DONE]"},
         {Line::Event, Line::Ours, Line::Ours, Line::Ours, Line::Done},
         {3, 1'000'000'000},
         true,
         ""},
        {"a bad usage event the client asked for is relayed, and not counted",
         false,
         {vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":1.5}})", "data: [DONE]"},
         {Line::Event, Line::Event, Line::Done},
         {0, 1},
         true,
         ""},
        {"nothing after [DONE] is read",
         false,
         {vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})", "data: [DONE]",
          vllm + R"("choices":[{"index":0,"delta":{"content":"b"},"finish_reason":null}]})",
          vllm + R"("choices":[],"usage":{"prompt_tokens":9,"completion_tokens":9}})", "data: [DONE]"},
         {Line::Event, Line::Done, Line::Other, Line::Other, Line::Other},
         {0, 1},
         true,
         ""},
        {"data lines without the optional space read alike; only one space is part of the field",
         true,
         {R"(data:{"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})",
          R"(data:  {"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1}})", "datum: x", "data:[DONE]"},
         {Line::Event, Line::Ours, Line::Other, Line::Done},
         {2, 1},
         true,
         ""},
        {"a data line that is not JSON is relayed and not counted",
         false,
         {"data: {not json", vllm + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})",
          "data: [DONE]"},
         {Line::Event, Line::Event, Line::Done},
         {0, 1},
         true,
         ""},
    };
    for (const auto& c : cases) {
        proxy::AnswerMeter meter(c.added_usage);
        std::vector<Line> readings;
        for (const auto& line : c.lines) readings.push_back(meter.read(line).line);
        EXPECT_EQ(readings, c.readings) << c.label;
        EXPECT_EQ(meter.usage(), c.usage) << c.label;
        EXPECT_EQ(proxy::incomplete_reason(meter, c.done), c.reason) << c.label;
    }
    // Output, for the time to the first chunk: content, reasoning or a tool call, not a role.
    proxy::AnswerMeter meter(false);
    EXPECT_FALSE(meter.read(vllm + R"("choices":[{"index":0,"delta":{"role":"assistant"}}]})").output);
    EXPECT_TRUE(meter.read(vllm + R"("choices":[{"index":0,"delta":{"reasoning_content":"x"}}]})").output);
}
