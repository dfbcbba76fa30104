#include "proxy/proxy.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "proxy/event_scan.h"
#include "runtime/blocking.h"
#include "security/security.h"

namespace tolvi::proxy {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"tolvi_provider::proxy"};
using Clock = std::chrono::steady_clock;

// The three messages a request sends, each queued by one coroutine that also counts what it says
// about the request's end. Callers hand over the parts, never a message under construction.
// gcc12-coroutine: each message (an aggregate) is built in a statement of its own.
asio::awaitable<void> send_chunk(const std::string& request_id, std::string data,
                                 coordinator::OutboundSender& outbound) {
    protocol::ProviderMessage message = protocol::InferenceResponseChunk{request_id, std::move(data)};
    co_await outbound.send(std::move(message));
}

asio::awaitable<void> send_complete(const std::string& request_id, protocol::UsageInfo usage,
                                    coordinator::OutboundSender& outbound, metrics::Request& tally) {
    tally.finish(metrics::Outcome::Completed, usage.prompt_tokens, usage.completion_tokens);
    protocol::ProviderMessage message = protocol::InferenceComplete{request_id, usage};
    co_await outbound.send(std::move(message));
}

// An error ends the request as an error unless the tally already holds another outcome (a refusal).
asio::awaitable<void> send_error(const std::string& request_id, std::string text, std::uint16_t status,
                                 coordinator::OutboundSender& outbound, metrics::Request& tally) {
    metrics::node().set_last_error(text);
    tally.finish(metrics::Outcome::Error);
    protocol::ProviderMessage message = protocol::InferenceError{request_id, std::move(text), status};
    co_await outbound.send(std::move(message));
}

// Ends a request with one error, logged as every failed request is.
asio::awaitable<void> emit_failure(const std::string& request_id, std::string text, std::uint16_t status,
                                   coordinator::OutboundSender& outbound, metrics::Request& tally) {
    kLog.error("Inference request {} failed: {}", text::printable(request_id), text::printable(text));
    co_await send_error(request_id, std::move(text), status, outbound, tally);
}

asio::awaitable<Result<net::Response>> post_completion(const protocol::Json& body, const Target& target) {
    // One client for every relayed request.
    static const auto client = net::HttpClient::create();
    if (!client) co_return fail(client.error());
    net::Request request;
    request.method = "POST";
    request.url = target.base_url + "/v1/chat/completions";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump(-1, ' ', false, protocol::Json::error_handler_t::replace);
    request.stall = target.stall_timeout;
    co_return co_await client->send(std::move(request));
}

// A non-2xx answer goes back with its own text and status.
asio::awaitable<void> relay_failure(const std::string& request_id, net::Response& response,
                                    coordinator::OutboundSender& outbound, metrics::Request& tally) {
    auto text = co_await response.read_all();
    const auto status = static_cast<std::uint16_t>(response.status());
    std::string shown = text ? text::utf8_lossy(*text) : std::string();
    co_await send_error(request_id, std::move(shown), status, outbound, tally);
}

// Sends the request and waits for the head of the answer. A 2xx answer comes back to be read;
// any other, or a server that stayed silent, has already ended the request with one error
// (nothing comes back then). A failure to reach the server is returned under `what`.
asio::awaitable<Result<std::optional<net::Response>>> open_answer(const std::string& request_id,
                                                                  const protocol::Json& body, const Target& target,
                                                                  coordinator::OutboundSender& outbound,
                                                                  metrics::Request& tally, const char* what) {
    const auto since = Clock::now();
    auto response = co_await post_completion(body, target);
    if (!response) {
        if (!stalled(since, target)) co_return fail(std::move(response.error()).context(what));
        co_await emit_failure(request_id, stall_text(target), 504, outbound, tally);
        co_return std::optional<net::Response>();
    }
    if (!response->success()) {
        co_await relay_failure(request_id, *response, outbound, tally);
        co_return std::optional<net::Response>();
    }
    co_return std::optional<net::Response>(std::move(*response));
}

}  // namespace

std::optional<std::string> SseLineSplitter::next_line() {
    const auto nl = buffer_.find('\n', start_);
    if (nl == std::string::npos) {
        // Keep only the incomplete tail.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        return std::nullopt;
    }
    std::string_view line(buffer_.data() + start_, nl - start_);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string decoded = text::utf8_lossy(line);
    start_ = nl + 1;
    return decoded;
}

std::optional<protocol::UsageInfo> extract_usage(std::string_view answer) {
    if (!protocol::Json::accept(answer)) return std::nullopt;
    const EventScan scan = scan_event(answer);
    return protocol::UsageInfo{bounded_count(scan.prompt_tokens, "prompt_tokens").value_or(0),
                               bounded_count(scan.completion_tokens, "completion_tokens").value_or(0)};
}

asio::awaitable<Status> handle_streaming_request(const std::string& request_id, const protocol::Json& body,
                                                 const Target& target, const Prepared& prepared,
                                                 coordinator::OutboundSender& outbound, metrics::Request& tally) {
    auto opened = co_await open_answer(request_id, body, target, outbound, tally,
                                       "failed to send streaming request to backend");
    if (!opened) co_return fail(std::move(opened.error()));
    if (!*opened) co_return Status{};
    net::Response& response = **opened;

    AnswerMeter meter(prepared.added_usage);
    SseLineSplitter lines;
    bool done = false;
    while (!done) {
        auto line = lines.next_line();
        if (!line) {
            const auto since = Clock::now();
            auto portion = co_await response.read_some();
            if (!portion) {
                if (stalled(since, target)) {
                    co_await emit_failure(request_id, stall_text(target), 504, outbound, tally);
                    co_return Status{};
                }
                co_return fail(std::move(portion.error()).context("error reading SSE chunk"));
            }
            if (!*portion) break;  // end of body; an unterminated last line is dropped
            lines.feed(**portion);
            continue;
        }
        const auto reading = meter.read(*line);
        if (reading.line == AnswerMeter::Line::Done) done = true;
        if (reading.line != AnswerMeter::Line::Event) continue;
        if (reading.output) tally.first_chunk();
        // An event line goes out as "data: " and its payload, however the server spelt the
        // optional space after the colon, so the coordinator reads every chunk alike.
        if (!line->starts_with("data: ")) line->insert(5, 1, ' ');
        co_await send_chunk(request_id, std::move(*line), outbound);
    }
    // A body that ends at the connection's close (mlx_lm.server) or a server that sends [DONE]
    // after failing (vllm-mlx) looks like a clean end: only these tell a cut-off answer.
    if (const auto reason = incomplete_reason(meter, done); !reason.empty()) {
        co_await emit_failure(request_id, std::string(reason), 502, outbound, tally);
        co_return Status{};
    }
    co_await send_complete(request_id, meter.usage(), outbound, tally);
    co_return Status{};
}

asio::awaitable<Status> handle_non_streaming_request(const std::string& request_id, const protocol::Json& body,
                                                     const Target& target, coordinator::OutboundSender& outbound,
                                                     metrics::Request& tally) {
    auto opened = co_await open_answer(request_id, body, target, outbound, tally, "failed to send request to backend");
    if (!opened) co_return fail(std::move(opened.error()));
    if (!*opened) co_return Status{};
    const auto since = Clock::now();
    auto text = co_await (*opened)->read_all();
    if (!text) {
        if (stalled(since, target)) {
            co_await emit_failure(request_id, stall_text(target), 504, outbound, tally);
            co_return Status{};
        }
        // A body that cannot be read in full is reported as one that cannot be parsed: the
        // coordinator sees one text for every answer that did not arrive as whole JSON.
        co_return fail(std::move(text.error()).context("failed to parse backend response as JSON"));
    }
    const auto usage = extract_usage(*text);
    if (!usage) co_return fail("failed to parse backend response as JSON");
    // The answer itself goes first, as one chunk holding the body as received; then the usage.
    tally.first_chunk();
    co_await send_chunk(request_id, text::utf8_lossy(*text), outbound);
    co_await send_complete(request_id, *usage, outbound, tally);
    co_return Status{};
}

asio::awaitable<void> handle_inference_request(std::string request_id, protocol::Json body, Target target,
                                               coordinator::OutboundSender outbound) {
    // Asked anew for every request; the check runs a program, so not on the runtime's workers.
    metrics::Request tally;
    const auto sip = co_await runtime::run_blocking([] { return security::check_sip(); });
    if (!sip) {
        // Not knowing is the node's own failure, not a verdict on the machine: counted as an error.
        kLog.error("SIP could not be checked — refusing inference request {}: {}", text::printable(request_id),
                   sip.error());
        co_await send_error(request_id, "provider security check could not run: " + sip.error(), 503, outbound, tally);
        co_return;
    }
    if (!*sip) {
        kLog.error("SIP disabled — refusing inference request {}", text::printable(request_id));
        tally.finish(metrics::Outcome::Refused);
        co_await send_error(request_id, "provider security check failed: SIP disabled", 503, outbound, tally);
        co_return;
    }
    // The server serves one model: a request for another is answered here, before it could make
    // the server swap models.
    const auto prepared = prepare_request(body, target.model);
    if (!prepared) {
        const auto& refusal = prepared.error();
        kLog.warn("Refusing inference request {}: {}", text::printable(request_id), text::printable(refusal.message));
        tally.finish(metrics::Outcome::Refused);
        co_await send_error(request_id, refusal.message, refusal.status, outbound, tally);
        co_return;
    }
    const bool streaming = body.is_object() && body.contains("stream") && body["stream"].is_boolean() &&
                           body["stream"].get<bool>();
    // gcc12-coroutine: if/else, not a co_await inside ?:.
    Status result;
    if (streaming) {
        result = co_await handle_streaming_request(request_id, body, target, *prepared, outbound, tally);
    } else {
        result = co_await handle_non_streaming_request(request_id, body, target, outbound, tally);
    }
    if (!result) co_await emit_failure(request_id, result.error().message(), 500, outbound, tally);
}

}  // namespace tolvi::proxy
