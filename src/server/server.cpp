#include "server/server.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "net/completion.h"
#include "net/listener.h"
#include "protocol/protocol.h"
#include "proxy/proxy.h"
#include "proxy/relay.h"
#include "server/drain.h"

namespace tolvi::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::kTuple;

namespace {

constexpr log::Target kLog{"tolvi_provider::server"};
// A paused node asks clients to come back after this long: it resumes no sooner than a minute
// after its owner's conditions allow again.
constexpr std::chrono::seconds kPausedRetryAfter{60};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response answer(const Request& req, unsigned status, std::string content_type, std::string body) {
    Response res{static_cast<http::status>(status), req.version()};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response text(const Request& req, unsigned status, std::string body) {
    return answer(req, status, "text/plain; charset=utf-8", std::move(body));
}

Response json_error(const Request& req, unsigned status, const std::string& message) {
    return answer(req, status, "application/json", nlohmann::json{{"error", message}}.dump());
}

// A request the node refuses itself, answered as OpenAI's API answers one; `param` and `code` are
// null when empty.
Response invalid_request(const Request& req, unsigned status, const std::string& message, std::string_view param,
                         std::string_view code) {
    auto or_null = [](std::string_view s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(s));
    };
    const nlohmann::json error{{"error",
                                {{"message", message},
                                 {"type", "invalid_request_error"},
                                 {"param", or_null(param)},
                                 {"code", or_null(code)}}}};
    return answer(req, status, "application/json",
                  error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Relays a buffered answer: its status, its content type, its whole body.
asio::awaitable<Response> proxy_response(const Request& req, net::Response& upstream) {
    auto body = co_await upstream.read_all();
    if (!body) co_return text(req, 502, fmt::format("error reading backend response: {}", body.error().message()));
    co_return answer(req, upstream.status(), upstream.header("content-type").value_or(""), std::move(*body));
}

// The API's routes: a known path with another method is refused as such.
enum class Route { Health, Models, ChatCompletions };
struct RouteEntry {
    std::string_view path;
    http::verb method;
    Route route;
};
constexpr RouteEntry kRoutes[] = {
    {"/health", http::verb::get, Route::Health},
    {"/v1/models", http::verb::get, Route::Models},
    {"/v1/chat/completions", http::verb::post, Route::ChatCompletions},
};

// A request the parser refused for its form, as opposed to a connection that ended or timed out.
bool malformed(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
           ec != http::error::body_limit;
}

// Whether the request carries the key as its bearer token. The comparison takes the same time
// wherever the first difference is, so timing tells nothing of the key.
bool authorized(const Request& req, const std::string& key) {
    const auto field = req[http::field::authorization];
    const std::string_view header(field.data(), field.size());
    constexpr std::string_view kScheme = "bearer ";
    if (header.size() < kScheme.size() || text::to_lower(header.substr(0, kScheme.size())) != kScheme) return false;
    const std::string_view given = header.substr(kScheme.size());
    unsigned char diff = given.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(key[i]));
    }
    return diff == 0;
}

// Requests refused for a missing or wrong key, logged so that a client sending nothing else cannot
// fill the log while the operator still learns of it: the first refusal of a spell at WARN, the
// others of the next `window` at DEBUG, and at the window's end one WARN with how many more there
// were. The next refusal starts a new spell.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
public:
    RefusalLog(const asio::any_io_executor& ex, std::chrono::seconds window) : timer_(ex), window_(window) {}

    void refused(std::string_view method, std::string_view path) {
        bool first = false;
        {
            const std::lock_guard lock(mutex_);
            // Once the API has stopped, no timer is set: it would keep the runtime waiting.
            first = !open_ && !stopped_;
            if (first) {
                open_ = true;
                timer_.expires_after(window_);
                timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                    if (!ec) self->close();
                });
            } else {
                ++more_;
            }
        }
        kLog.log(first ? log::Level::Warn : log::Level::Debug, "Refused {} {}: missing or wrong API key", method,
                 text::printable(path));
    }

    // Ends the spell under way, if any, saying how many more there were; the API stops with it,
    // and refusals from connections still open go at DEBUG.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
            if (!open_) return;
            timer_.cancel();
        }
        close();
    }

private:
    void close() {
        std::size_t more = 0;
        {
            const std::lock_guard lock(mutex_);
            open_ = false;
            more = std::exchange(more_, 0);
        }
        if (more > 0) {
            kLog.warn("Refused {} more requests in the last {}s: missing or wrong API key", more, window_.count());
        }
    }

    std::mutex mutex_;  // guards what follows, the timer included
    asio::steady_timer timer_;
    std::chrono::seconds window_;
    bool open_ = false;
    bool stopped_ = false;
    std::size_t more_ = 0;
};

// The spell of refusals under way when the API stops is reported then, not left untold.
struct EndOfSpell {
    RefusalLog& refusals;
    ~EndOfSpell() { refusals.stop(); }
};

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// What a chat request asks for, as the log shows it.
void log_chat_request(const protocol::Json& parsed) {
    std::string model = "unknown";
    bool stream = false;
    std::size_t messages = 0;
    if (parsed.is_object()) {
        if (auto m = parsed.find("model"); m != parsed.end() && m->is_string()) model = m->get<std::string>();
        if (auto s = parsed.find("stream"); s != parsed.end() && s->is_boolean()) stream = s->get<bool>();
        if (auto ms = parsed.find("messages"); ms != parsed.end() && ms->is_array()) messages = ms->size();
    }
    kLog.info("Chat completion: model={}, stream={}, messages={}", text::printable(model), stream, messages);
}

// Which lines of an event stream go on to the client: all but the usage-only event the node asked
// for on the client's behalf (and the empty line that ends it). The stream comes a portion at a
// time; only complete lines go on, an incomplete last line waits for its end, or goes as it is
// with the end of the body. The answer ends at "data: [DONE]" and the empty line after it: nothing
// the server sends after that goes on. An answer that did not really end (no [DONE], or [DONE]
// before any finish_reason) is cut off.
class EventPassage {
public:
    EventPassage(bool added_usage, bool answered, metrics::Request& tally)
        : meter_(added_usage), answered_(answered), tally_(tally) {}

    // What to write of this portion (empty at the end of the body). The text stays valid until
    // keep_rest.
    std::string_view pass(std::string_view portion, bool ended) {
        std::string_view in = portion;
        in_carry_ = !carry_.empty();
        if (in_carry_) {
            carry_.append(in);
            in = carry_;
        }
        // [from, pos) is the run of lines to pass on that has not been copied out yet.
        std::size_t from = 0, pos = 0;
        bool dropped = false;
        trimmed_.clear();
        while (true) {
            const auto nl = in.find('\n', pos);
            if (nl == std::string_view::npos) break;
            std::string_view line = in.substr(pos, nl - pos);
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto reading = meter_.read(line);
            if (reading.output) tally_.first_chunk();
            const bool leave_out = reading.line == proxy::AnswerMeter::Line::Ours || (drop_blank_ && line.empty());
            drop_blank_ = reading.line == proxy::AnswerMeter::Line::Ours;
            if (reading.line == proxy::AnswerMeter::Line::Done && answered_ && !meter_.finished()) {
                cut_ = proxy::incomplete_reason(meter_, true);
                break;
            }
            if (reading.line == proxy::AnswerMeter::Line::Done) {
                done_ = true;
                pos = nl + 1;
                ended_event_ = ends_event(in, pos);
                break;
            }
            if (leave_out) {
                trimmed_.append(in.substr(from, pos - from));
                from = nl + 1;
                dropped = true;
            }
            pos = nl + 1;
        }
        std::string_view data;
        if (dropped) {
            trimmed_.append(in.substr(from, pos - from));
            data = trimmed_;
        } else {
            data = in.substr(0, pos);
        }
        rest_ = done_ ? std::string_view() : in.substr(pos);
        if (done_ && !ended_event_) {
            // The empty line that ends the [DONE] event did not come with it: the answer ends with one.
            if (!dropped) trimmed_.assign(data);
            trimmed_.push_back('\n');
            data = trimmed_;
        }
        if (ended && cut_.empty() && !rest_.empty()) {
            if (!dropped) trimmed_.assign(data);
            trimmed_.append(rest_);
            data = trimmed_;
            rest_ = {};
        }
        if (ended && cut_.empty() && answered_ && !done_) cut_ = proxy::incomplete_reason(meter_, false);
        return data;
    }

    // After the write: the incomplete last line waits for the next portion. It lies in carry_
    // itself, or in the client's buffer that the next read reuses.
    void keep_rest() {
        if (in_carry_) {
            carry_.erase(0, carry_.size() - rest_.size());
        } else {
            carry_.assign(rest_);
        }
    }

    void cut_off(std::string why) { cut_ = std::move(why); }
    // "data: [DONE]" came: the answer is whole, and the rest of the server's body is not read.
    bool done() const { return done_; }
    // Why the answer is cut off, once it is; empty until then.
    const std::string& cut() const { return cut_; }
    const proxy::AnswerMeter& meter() const { return meter_; }

private:
    // Whether the line that starts at `pos` of `in` is there whole and empty; if so, `pos` moves past it.
    static bool ends_event(std::string_view in, std::size_t& pos) {
        const auto nl = in.find('\n', pos);
        if (nl == std::string_view::npos || in.find_first_not_of('\r', pos) < nl) return false;
        pos = nl + 1;
        return true;
    }

    proxy::AnswerMeter meter_;
    bool answered_;
    metrics::Request& tally_;
    std::string carry_;            // an incomplete last line, until its end arrives
    std::string trimmed_;          // this portion's lines without the ones left out
    std::string_view rest_;        // this portion's incomplete last line
    bool in_carry_ = false;        // this portion was appended to carry_
    bool done_ = false;            // "data: [DONE]" came
    bool ended_event_ = false;     // and the empty line after it, which the passage then took
    bool drop_blank_ = false;      // the empty line that ended a left-out event goes too
    std::string cut_;
};

class Session {
public:
    Session(tcp::socket socket, std::shared_ptr<const AppState> state, std::shared_ptr<RefusalLog> refusals,
            const Limits& limits)
        : stream_(std::move(socket)), state_(std::move(state)), refusals_(std::move(refusals)), limits_(limits) {}

    asio::awaitable<void> run() {
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxChatBody);
            // Waiting for a request: at most `idle` for its first byte, then `head` for the rest
            // of its head and `idle` for its body. A client that trickles or stalls is dropped.
            if (buffer_.size() == 0) {
                stream_.expires_after(limits_.idle);
                auto [wec, wn] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
                if (wec) break;
                buffer_.commit(wn);
            }
            stream_.expires_after(limits_.head);
            auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
            boost::system::error_code ec = hec;
            if (!ec) {
                stream_.expires_after(limits_.idle);
                auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kTuple);
                ec = bec;
            }
            stream_.expires_never();  // answering takes as long as the server does
            if (ec == http::error::body_limit) {
                const auto too_large = fmt::format("request body larger than {} MiB", kMaxChatBody >> 20);
                co_await refuse(413, too_large);
                co_await drain_after_answer(stream_, std::chrono::seconds(2), 8u << 20);
                co_return;
            }
            // A length both given and chunked leaves two readings of where the body ends: one of
            // them is a request smuggled past whoever reads it the other way.
            const bool two_lengths = !ec && parser.get().count(http::field::content_length) > 0 &&
                                     parser.get().count(http::field::transfer_encoding) > 0;
            const bool unknown_version = !ec && parser.get().version() != 10 && parser.get().version() != 11;
            if ((ec && malformed(ec)) || two_lengths || unknown_version) {
                // Told, not just dropped: the client learns its request was at fault.
                co_await refuse(400, "malformed HTTP request");
                break;
            }
            if (ec) break;
            Request req = parser.release();
            const bool keep_alive = req.keep_alive();
            if (!co_await dispatch(req)) break;
            if (!keep_alive) break;
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    // Answers a request that could not be read whole, and says the connection ends with it.
    asio::awaitable<void> refuse(unsigned status, std::string body) {
        Request head;
        head.version(11);
        auto res = text(head, status, std::move(body));
        res.keep_alive(false);
        co_await http::async_write(stream_, res, kTuple);
    }

    // Writes the answer; false when the connection cannot go on.
    asio::awaitable<bool> send(Response& res) {
        auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
        co_return !ec;
    }

    asio::awaitable<bool> dispatch(Request& req) {
        const std::string target(req.target());
        const std::string_view path = std::string_view(target).substr(0, target.find('?'));
        // Every /v1/ path, known or not, wants the key: a refusal says nothing of what is there.
        if (state_->api_key && path.starts_with("/v1/") && !authorized(req, *state_->api_key)) {
            refusals_->refused(req.method_string(), path);
            Response res =
                answer(req, 401, "application/json",
                       R"({"error":{"message":"Invalid or missing API key. Send it as 'Authorization: Bearer <key>'.",)"
                       R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
            res.set(http::field::www_authenticate, "Bearer");
            co_return co_await send(res);
        }
        const RouteEntry* entry = nullptr;
        for (const auto& r : kRoutes) {
            if (r.path == path) entry = &r;
        }
        if (!entry) {
            Response res = text(req, 404, "not found");
            co_return co_await send(res);
        }
        if (req.method() != entry->method) {
            Response res = text(req, 405, "method not allowed");
            co_return co_await send(res);
        }
        // While the owner's conditions hold the node paused, the inference server is stopped:
        // every route says so, and why, rather than failing to reach it. With a key, /health is
        // the one route open to anyone, and the reason (the owner at the keyboard, say) is not
        // theirs to learn.
        if (metrics::node().paused.value() != 0) {
            Response res = paused(req, entry->route, metrics::node().pause_reason(), !state_->api_key);
            co_return co_await send(res);
        }
        switch (entry->route) {
            case Route::Health: {
                Response res = co_await health(req);
                co_return co_await send(res);
            }
            case Route::Models: {
                Response res = co_await models(req);
                co_return co_await send(res);
            }
            case Route::ChatCompletions: break;
        }
        co_return co_await chat_completions(req);
    }

    // The answer while paused; /health says why only when `health_says_why`.
    static Response paused(const Request& req, Route route, const std::string& reason, bool health_says_why) {
        Response res = route == Route::Health
                           ? text(req, 503, health_says_why ? fmt::format("paused: {}", reason) : std::string("paused"))
                           : answer(req, 503, "application/json",
                                    nlohmann::json{
                                        {"error",
                                         {{"message", fmt::format("This node is paused: {}. Try again later.", reason)},
                                          {"type", "server_error"},
                                          {"param", nullptr},
                                          {"code", "node_paused"}}}}
                                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        res.set(http::field::retry_after, std::to_string(kPausedRetryAfter.count()));
        return res;
    }

    asio::awaitable<Response> health(const Request& req) {
        const auto url = state_->target.base_url + "/health";
        kLog.debug("Health check -> {}", url);
        auto upstream = co_await state_->client.get(url);
        if (!upstream) {
            kLog.error("Backend health check failed: {}", upstream.error().message());
            co_return text(req, 503, fmt::format("backend unreachable: {}", upstream.error().message()));
        }
        if (!upstream->success()) {
            kLog.warn("Backend health check returned {}", upstream->status_text());
            co_return text(req, 503, fmt::format("backend unhealthy: {}", upstream->status_text()));
        }
        co_return text(req, 200, "ok");
    }

    asio::awaitable<Response> models(const Request& req) {
        const auto url = state_->target.base_url + "/v1/models";
        kLog.debug("Models request -> {}", url);
        auto upstream = co_await state_->client.get(url);
        if (!upstream) {
            kLog.error("Failed to proxy models request: {}", upstream.error().message());
            co_return json_error(req, 502, fmt::format("backend error: {}", upstream.error().message()));
        }
        co_return co_await proxy_response(req, *upstream);
    }

    asio::awaitable<bool> chat_completions(Request& req) {
        // Counted with the coordinator's requests; one that ends any other way than below (the
        // client went away, the answer broke off) counts as an error.
        metrics::Request tally;
        if (!text::is_valid_utf8(req.body())) {
            tally.finish(metrics::Outcome::Refused);
            Response res = text(req, 400, "request body is not valid UTF-8");
            co_return co_await send(res);
        }
        // A body that is not JSON goes as it is, for the server to refuse; one nested deeper than
        // the node copies a document is refused here.
        constexpr bounded_json::Limits kLimits{.max_bytes = kMaxChatBody};
        auto parsed = bounded_json::parse<protocol::Json>(req.body(), kLimits);
        if (!parsed && parsed.error().kind != bounded_json::Refusal::Kind::Malformed) {
            const std::string why = "request body is " + bounded_json::describe(parsed.error(), kLimits);
            kLog.warn("Refused chat completion: {}", why);
            tally.finish(metrics::Outcome::Refused);
            Response res = invalid_request(req, 400, why, {}, {});
            co_return co_await send(res);
        }
        bool added_usage = false;
        if (parsed) {
            log_chat_request(*parsed);
            auto prepared = proxy::prepare_request(*parsed, state_->target.model);
            if (!prepared) {
                const auto& refusal = prepared.error();
                kLog.warn("Refused chat completion: {}", text::printable(refusal.message));
                tally.finish(metrics::Outcome::Refused);
                Response res = invalid_request(req, refusal.status, refusal.message, "model", refusal.code);
                co_return co_await send(res);
            }
            if (prepared->changed) req.body() = proxy::request_text(*parsed, std::move(req.body()), *prepared);
            added_usage = prepared->added_usage;
        }
        net::Request forward;
        forward.method = "POST";
        forward.url = state_->target.base_url + "/v1/chat/completions";
        forward.headers.emplace_back("content-type", "application/json");
        forward.body = std::move(req.body());
        forward.stall = state_->target.stall_timeout;
        auto since = Clock::now();
        auto upstream = co_await state_->client.send(std::move(forward));
        if (!upstream) {
            const bool silent = proxy::stalled(since, state_->target);
            const std::string reason = silent ? proxy::stall_text(state_->target) : upstream.error().message();
            kLog.error("Failed to proxy chat completion: {}", reason);
            metrics::node().set_last_error(fmt::format("backend error: {}", reason));
            tally.finish(metrics::Outcome::Error);
            Response res = json_error(req, silent ? 504 : 502, fmt::format("backend error: {}", reason));
            co_return co_await send(res);
        }
        const auto type = upstream->header("content-type");
        if (!type || !visible_ascii(*type) || type->find("text/event-stream") == std::string::npos) {
            Response res = co_await proxy_response(req, *upstream);
            const bool completed = res.result_int() / 100 == 2;
            const auto usage = completed ? proxy::extract_usage(res.body()) : std::nullopt;
            tally.finish(completed ? metrics::Outcome::Completed : metrics::Outcome::Error,
                         usage ? usage->prompt_tokens : 0, usage ? usage->completion_tokens : 0);
            co_return co_await send(res);
        }
        co_return co_await relay_stream(req, *upstream, added_usage, tally);
    }

    // Passes an event stream through as it arrives, line by line (EventPassage says which lines):
    // every write carries the complete lines that have arrived, with the head in the first write
    // and the end of the body in the last. An answer cut off ends the connection without the last
    // chunk, so the client sees it cut off rather than complete.
    asio::awaitable<bool> relay_stream(const Request& req, net::Response& upstream, bool added_usage,
                                       metrics::Request& tally) {
        const bool answered = upstream.success();
        http::response<http::empty_body> head{static_cast<http::status>(upstream.status()), req.version()};
        // An HTTP/1.0 client knows no chunks: its body is everything until the connection closes.
        const bool chunked = req.version() >= 11;
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-cache");
        head.set(http::field::connection, chunked ? "keep-alive" : "close");
        if (chunked) head.chunked(true);
        std::string head_text = serialize_head(head);
        if (!upstream.body_waiting()) {
            auto [hec, hn] = co_await asio::async_write(stream_.socket(), asio::buffer(head_text), kTuple);
            if (hec) co_return false;
            head_text.clear();
        }
        // Chunks are framed here rather than with http::make_chunk, whose size line is a buffer
        // allocated afresh for every chunk; these writes happen once per portion of every answer.
        static constexpr std::string_view kCrlf = "\r\n", kLastChunk = "0\r\n\r\n";
        EventPassage passage(added_usage, answered, tally);
        bool ended = false;
        while (!ended && passage.cut().empty()) {
            const auto since = Clock::now();
            auto portion = co_await upstream.read_some();
            if (!portion) {
                passage.cut_off(proxy::stalled(since, state_->target) ? proxy::stall_text(state_->target)
                                                                      : portion.error().message());
                break;
            }
            ended = !*portion || upstream.complete();
            const std::string_view data = passage.pass(*portion ? **portion : std::string_view(), ended);
            // Once [DONE] came the answer ends here, however long the server keeps its body open;
            // the connection to it is then closed, not kept for another request.
            ended = ended || passage.done();
            const bool last = ended && passage.cut().empty();
            char size_line[24];
            const auto size_end = fmt::format_to(size_line, "{:x}\r\n", data.size());
            const bool framed = chunked && !data.empty();
            const std::array<asio::const_buffer, 5> write{
                asio::buffer(head_text),
                framed ? asio::buffer(size_line, static_cast<std::size_t>(size_end - size_line)) : asio::const_buffer(),
                asio::buffer(data),
                framed ? asio::buffer(kCrlf) : asio::const_buffer(),
                chunked && last ? asio::buffer(kLastChunk) : asio::const_buffer(),
            };
            auto [ec, n] = co_await asio::async_write(stream_.socket(), write, kTuple);
            if (ec) co_return false;
            head_text.clear();
            passage.keep_rest();
        }
        if (!passage.cut().empty()) {
            // Ended without the last chunk: the client sees a cut-off answer, not a complete one.
            kLog.warn("Backend stream ended early: {}", passage.cut());
            metrics::node().set_last_error(fmt::format("backend stream ended early: {}", passage.cut()));
            if (!head_text.empty()) (void)co_await asio::async_write(stream_.socket(), asio::buffer(head_text), kTuple);
            co_return false;
        }
        const auto usage = passage.meter().usage();
        tally.finish(answered ? metrics::Outcome::Completed : metrics::Outcome::Error, usage.prompt_tokens,
                     usage.completion_tokens);
        co_return chunked;  // a body without chunks ends with the connection
    }

    // The head as the serializer writes it.
    static std::string serialize_head(http::response<http::empty_body>& head) {
        http::response_serializer<http::empty_body> serializer{head};
        serializer.split(true);
        std::string text;
        beast::error_code ec;
        while (!ec && !serializer.is_header_done()) {
            serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (const auto b : beast::buffers_range_ref(buffers))
                    text.append(static_cast<const char*>(b.data()), b.size());
                serializer.consume(beast::buffer_bytes(buffers));
            });
        }
        return text;
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const AppState> state_;
    std::shared_ptr<RefusalLog> refusals_;
    Limits limits_;
};

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const AppState> state,
                                  std::shared_ptr<RefusalLog> refusals, Limits limits,
                                  [[maybe_unused]] net::Listener::Slot slot) {
    Session session(std::move(socket), std::move(state), std::move(refusals), limits);
    co_await session.run();
}

}  // namespace

asio::awaitable<Status> serve_on(std::string address, std::uint16_t port, proxy::Target target,
                                 std::function<void(std::uint16_t)> on_listening, Limits limits,
                                 std::optional<std::string> api_key) {
    auto client = net::HttpClient::create();
    if (!client) co_return fail(std::move(client.error()));
    // gcc12-coroutine: the state is built in a statement of its own, apart from any co_await.
    const auto state = std::make_shared<const AppState>(
        AppState{std::move(target), std::move(*client), std::move(api_key)});
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) co_return fail(Error::from_code(ec));
    auto listener = net::Listener::bind(ex, tcp::endpoint(ip, port));
    if (!listener) co_return fail(std::move(listener.error()));
    const auto bound = listener->port();
    kLog.info("Local API server listening on {}:{}", address, port == 0 ? bound : port);
    if (on_listening) on_listening(bound);
    const auto refusals = std::make_shared<RefusalLog>(ex, limits.refusal_window);
    const EndOfSpell end_of_spell{*refusals};
    // Sessions run on this executor, as the listener's count wants.
    net::Listener::OnConnection on_connection = [ex, state, refusals, limits](tcp::socket socket,
                                                                              net::Listener::Slot slot) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(ex, run_session(std::move(socket), state, refusals, limits, std::move(slot)), asio::detached);
    };
    // gcc12-coroutine: the capturing lambda is built outside the co_await statement.
    const auto ended = co_await listener->accept_each(limits.max_connections, std::move(on_connection));
    co_return fail(Error::from_code(ended));
}

}  // namespace tolvi::server
