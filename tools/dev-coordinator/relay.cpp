/*
 * Carries a chat completion request from an HTTP client to the most recently registered provider
 * and turns the provider's events into the HTTP answer. chat_completions files a Relay under a
 * fresh request id, queues the frame, and then lets SseAnswer or relay_collected pull events with
 * next_event. The provider side feeds those events in through deliver and provider_gone, which
 * push to the Relay's queue and wake the waiting coroutine. The map of relays is not locked, so
 * both sides must run on the same thread.
 */
#include "relay.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "providers.h"

namespace devcoord {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One request in flight, shared by the map and the coroutine that answers the client.
struct Relay {
    Relay(std::string id, int provider, const asio::any_io_executor& ex)
        : id(std::move(id)), provider(provider), wake(ex) {}

    std::string id;
    // A connection number and not a pointer, so a waiting request does not keep a closed
    // connection alive; provider_gone matches on it.
    int provider;
    // Filled by the provider's reader, emptied by the HTTP side; the reader never waits on it.
    std::deque<RelayEvent> events;
    // Expires at the relay deadline; cancelled whenever an event is queued.
    asio::steady_timer wake;
};

std::map<std::string, std::shared_ptr<Relay>> relays;
unsigned long long request_counter = 0;

// Text from providers and clients ends up in these bodies; invalid UTF-8 is replaced because dump
// would otherwise throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_body(const std::string& message) { return dump(ojson{{"error", {{"message", message}}}}); }

// A provider may relay any status in 0-65535; only real HTTP statuses go on a status line.
unsigned http_status(unsigned code) { return code >= 100 && code <= 599 ? code : 502; }

// Queued events are handed out before the deadline is looked at, so an answer that has arrived is
// not lost to a timeout. Cancelling the timer ends the wait but leaves its expiry alone, so the
// deadline covers the whole request: with a limit of 30 s and chunks at 10 s and 20 s, the wait
// still ends in Timeout at 30 s.
asio::awaitable<RelayEvent> next_event(Relay& r) {
    while (r.events.empty()) {
        if (asio::steady_timer::clock_type::now() >= r.wake.expiry()) co_return RelayEvent{RelayEvent::Kind::Timeout};
        co_await r.wake.async_wait(kTuple);
    }
    RelayEvent event = std::move(r.events.front());
    r.events.pop_front();
    co_return event;
}

std::string timeout_message() {
    // The setting is divided by 1000 to print seconds, so a count of 1500 reads "1.5 s".
    return fmt::format("no answer from provider within {} s",
                       static_cast<double>(settings.relay_timeout.count()) / 1000.0);
}

// The text a streamed OpenAI chunk adds to the message, or "" when it carries none.
std::string delta_content(const std::string& data) {
    std::string_view payload = data;
    if (payload.starts_with("data: ")) payload.remove_prefix(6);
    // Parsed without exceptions: a line such as "data: [DONE]" is not JSON, comes back discarded
    // and adds nothing. Only the first choice is read, so data:
    // {"choices":[{"delta":{"content":"Hi"}}]} gives "Hi".
    const json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) return {};
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return {};
    const json& first = (*choices)[0];
    if (!first.is_object() || !first.contains("delta") || !first["delta"].is_object()) return {};
    const json& delta = first["delta"];
    if (!delta.contains("content") || !delta["content"].is_string()) return {};
    return delta["content"].get<std::string>();
}

ojson usage_json(const RelayEvent& e) {
    return ojson{{"prompt_tokens", e.prompt_tokens},
                 {"completion_tokens", e.completion_tokens},
                 {"total_tokens", e.prompt_tokens + e.completion_tokens}};
}

// The response is taken by value so that it lives in this frame while it is written. The result
// tells the caller whether the connection can serve another request.
asio::awaitable<bool> send(beast::tcp_stream& stream, Response res) {
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec && res.keep_alive();
}

// Raw body text goes out unchanged so duplicate members or number spellings reach the provider
// as the client wrote them; only a byte-order mark and surrounding white space are dropped.
std::string trimmed_body(const std::string& body) {
    std::string_view v = body;
    // json::parse skips a leading byte-order mark, so such a body passes the check in
    // chat_completions; left in the middle of the frame, the mark would make the frame invalid
    // JSON.
    if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return std::string(v);
}

// One SSE answer. Each event is its own HTTP chunk, written the moment it is known: clients
// time these. The head goes out with the first event so that an error arriving before any
// event can still pick the status line.
class SseAnswer {
public:
    // Keeps references only, so the stream, the request and the relay must outlive this object.
    SseAnswer(beast::tcp_stream& stream, const Request& req, Relay& r)
        : stream_(stream), req_(req), r_(r), head_{http::status::ok, req.version()} {
        head_.set(http::field::content_type, "text/event-stream");
        head_.set(http::field::cache_control, "no-cache");
        head_.keep_alive(req.keep_alive());
        head_.chunked(true);
        // The serializer refers to head_, so it is created once the head is filled in, and the
        // object must not be copied or moved afterwards.
        serializer_.emplace(head_);
    }

    // Loops over chunks until one of the other events ends the answer. The result says whether the
    // connection can be kept.
    asio::awaitable<bool> run() {
        while (true) {
            RelayEvent e = co_await next_event(r_);
            if (e.kind == RelayEvent::Kind::Chunk) {
                // The provider's line is passed on unparsed; the blank line added here is what
                // ends an SSE event.
                if (!co_await write_event(e.text + "\n\n")) co_return client_gone();
            } else if (e.kind == RelayEvent::Kind::Complete) {
                std::string usage = "data: " + dump(ojson{{"usage", usage_json(e)}}) + "\n\n";
                if (!co_await write_event(std::move(usage))) co_return client_gone();
                if (!co_await write_event(std::string("data: [DONE]\n\n"))) co_return client_gone();
                say(fmt::format("complete {}", r_.id));
                co_return co_await finish();
            } else if (e.kind == RelayEvent::Kind::Error) {
                co_return co_await fail(e.status_code, e.text);
            } else if (e.kind == RelayEvent::Kind::ProviderGone) {
                co_return co_await fail(502, std::string("provider disconnected"));
            } else {
                co_return co_await fail(504, timeout_message());
            }
        }
    }

private:
    // The text is a by-value parameter because the chunk only refers to it during the write.
    // started_ is set before the head is written, so even a failed attempt rules out a second
    // status line.
    asio::awaitable<bool> write_event(std::string text) {
        stream_.expires_after(std::chrono::seconds(60));
        if (!started_) {
            started_ = true;
            auto [ec, n] = co_await http::async_write_header(stream_, *serializer_, kTuple);
            if (ec) co_return false;
        }
        auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(text)), kTuple);
        co_return !ec;
    }

    // The empty last chunk marks the end of a chunked body; without it the client would go on
    // waiting for more.
    asio::awaitable<bool> finish() {
        stream_.expires_after(std::chrono::seconds(60));
        auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), kTuple);
        co_return !ec && req_.keep_alive();
    }

    // Before the head has gone out this is a plain JSON error with a real status line; afterwards
    // the error can only be one more event, followed by no [DONE]. A provider status of 1000 thus
    // becomes a 502 on the status line, but appears as 1000 inside an event.
    asio::awaitable<bool> fail(unsigned status, std::string message) {
        say(fmt::format("error {}: {}", r_.id, message));
        if (!started_) co_return co_await send(stream_, json_response(req_, http_status(status), error_body(message)));
        const ojson event{{"error", {{"message", message}, {"status_code", status}}}};
        if (!co_await write_event("data: " + dump(event) + "\n\n")) co_return false;
        co_return co_await finish();
    }

    bool client_gone() {
        say(fmt::format("error {}: client went away", r_.id));
        return false;
    }

    beast::tcp_stream& stream_;
    const Request& req_;
    Relay& r_;
    http::response<http::empty_body> head_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    bool started_ = false;
};

asio::awaitable<bool> fail_collected(beast::tcp_stream& stream, const Request& req, const Relay& r, unsigned status,
                                     std::string message) {
    say(fmt::format("error {}: {}", r.id, message));
    co_return co_await send(stream, json_response(req, http_status(status), error_body(message)));
}

// Writes nothing until the final event, so an error can still set the status line, even after
// chunks have arrived; the text collected so far is then discarded.
asio::awaitable<bool> relay_collected(beast::tcp_stream& stream, const Request& req, Relay& r) {
    std::string content;
    // A chunk that is not an event line is the provider's whole answer: it goes back as it came.
    std::optional<std::string> answer;
    while (true) {
        RelayEvent e = co_await next_event(r);
        switch (e.kind) {
            case RelayEvent::Kind::Chunk:
                if (e.text.starts_with("data:")) {
                    content += delta_content(e.text);
                } else {
                    // A later chunk of this kind replaces an earlier one, and on completion it
                    // takes precedence over text collected from event lines.
                    answer = std::move(e.text);
                }
                break;
            case RelayEvent::Kind::Complete: {
                if (answer) {
                    say(fmt::format("complete {}", r.id));
                    co_return co_await send(stream, json_response(req, 200, std::move(*answer)));
                }
                // Rebuilds a non-streamed answer from the collected pieces: deltas "Hel" and "lo"
                // become one message "Hello". finish_reason is fixed, as delta_content keeps
                // nothing but text.
                const ojson body{{"id", r.id},
                                 {"object", "chat.completion"},
                                 {"choices",
                                  ojson::array({ojson{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                                      {"finish_reason", "stop"}}})},
                                 {"usage", usage_json(e)}};
                say(fmt::format("complete {}", r.id));
                co_return co_await send(stream, json_response(req, 200, dump(body)));
            }
            case RelayEvent::Kind::Error: co_return co_await fail_collected(stream, req, r, e.status_code, e.text);
            case RelayEvent::Kind::ProviderGone:
                co_return co_await fail_collected(stream, req, r, 502, std::string("provider disconnected"));
            case RelayEvent::Kind::Timeout: co_return co_await fail_collected(stream, req, r, 504, timeout_message());
        }
    }
}

}  // namespace

asio::awaitable<bool> chat_completions(beast::tcp_stream& stream, const Request& req) {
    json body;
    std::string parse_error;
    // The message is carried out of the handler because co_await is not allowed inside a catch
    // block. The parsed body serves only to check the JSON and to read "stream".
    try {
        body = json::parse(req.body());
    } catch (const json::exception& e) {
        parse_error = e.what();
    }
    if (!parse_error.empty()) {
        say("chat request rejected: body is not JSON");
        co_return co_await send(stream,
                                json_response(req, 400, error_body("request body is not JSON: " + parse_error)));
    }
    auto provider = find_provider(std::nullopt);
    if (!provider) {
        say("chat request rejected: no provider connected");
        co_return co_await send(stream, json_response(req, 503, error_body("no provider connected")));
    }
    // Only the literal true selects streaming; 1, "true" or a body that is not an object gets the
    // collected answer.
    const bool streaming = body.is_object() && body.contains("stream") && body["stream"] == true;

    auto relay = std::make_shared<Relay>(fmt::format("req-{}", ++request_counter), provider_id(*provider),
                                         stream.get_executor());
    // Must be set before next_event runs: a new timer's expiry lies in the past and would count as
    // a timeout at once.
    relay->wake.expires_after(settings.relay_timeout);
    relays[relay->id] = relay;
    // Removes the map entry however this coroutine ends, including an exception. From then on
    // deliver returns false for late frames. Erasing an id that is already gone does nothing.
    struct Forget {
        std::string id;
        ~Forget() { relays.erase(id); }
    } forget{relay->id};

    // Joined as text so that the body is not re-serialised. For req-1 and the body {"stream":true}
    // the frame is {"type":"inference_request","request_id":"req-1","body":{"stream":true}}.
    enqueue(*provider, FrameKind::Text,
            R"({"type":"inference_request","request_id":)" + json(relay->id).dump() + R"(,"body":)" +
                trimmed_body(req.body()) + "}");
    say(fmt::format("dispatch {} to #{}", relay->id, relay->provider));

    if (streaming) {
        SseAnswer answer(stream, req, *relay);
        co_return co_await answer.run();
    }
    co_return co_await relay_collected(stream, req, *relay);
}

// Queues first and wakes second. If the HTTP side is busy writing, the cancel has nothing to wake,
// and next_event finds the event on its next call.
bool deliver(const std::string& request_id, RelayEvent event) {
    auto it = relays.find(request_id);
    if (it == relays.end()) return false;
    it->second->events.push_back(std::move(event));
    it->second->wake.cancel();
    return true;
}

// Several requests may wait on the same provider, so the whole map is searched. The event goes
// behind those already queued, so a request whose Complete has arrived is still answered normally.
void provider_gone(int id) {
    for (auto& [rid, r] : relays) {
        if (r->provider != id) continue;
        r->events.push_back(RelayEvent{RelayEvent::Kind::ProviderGone});
        r->wake.cancel();
    }
}

// Gives up the map's references only; a Relay in use by a request lives until that coroutine's
// frame is destroyed.
void release_relays() { relays.clear(); }

}  // namespace devcoord
