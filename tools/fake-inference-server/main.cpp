// Fake inference server: a fast, deterministic stand-in for an OpenAI-compatible MLX inference
// server ("vllm-mlx", "python3 -m mlx_lm.server"), for tests, benchmarks and the demo. One
// thread, coroutines, HTTP/1.1 keep-alive, any number of connections. Listens on 127.0.0.1 only.
//
// Command lines
//   fake-inference-server --model MODEL --port P
//   fake-inference-server serve MODEL --port P
//   vllm-mlx serve MODEL --port P [--continuous-batching]   (installed or linked under that name)
//   python3 -m mlx_lm.server --model MODEL --port P         (sim/python/mlx_lm/server.py execs it)
// Other "--option [value]" arguments are accepted and ignored. "--port 0" takes a free port
// (the ready line names it). Bad arguments or switches: message on stderr, exit 2; the port
// cannot be bound: exit 1.
//
// Output (stdout, flushed per line)
//   "fake-inference-server listening on 127.0.0.1:P (model MODEL)" once connections are accepted,
//   then one line per request: "GET /health", "POST /v1/chat/completions stream=true", ...
// SIGINT and SIGTERM end it with status 0.
//
// Endpoints
//   GET  /health               200 {"status":"ok"}, or 503 {"status":"unhealthy"} (switches below)
//   GET  /v1/models            200 {"object":"list","data":[{"id":MODEL,"object":"model","owned_by":"fake"}]}
//   POST /v1/chat/completions  the body must be a JSON object (else 400, text/plain).
//     "stream": true   200 "text/event-stream; charset=utf-8", chunked transfer encoding:
//                        data: {"id":"chatcmpl-N","object":"chat.completion.chunk","model":MODEL,
//                               "choices":[{"index":0,"delta":{"content":"WORD "},"finish_reason":null}]}
//                      TOKENS such events (the last one with "finish_reason":"stop"), then
//                        data: {"id":...,"object":...,"model":...,"choices":[],
//                               "usage":{"prompt_tokens":P,"completion_tokens":C,"total_tokens":P+C}}
//                        data: [DONE]
//                      every event followed by an empty line.
//     otherwise        200 application/json "chat.completion" object; choices[0].message.content is
//                      the TOKENS words joined by spaces; the same "usage".
//     P = number of whitespace-separated words in the string "content" of every message, C = TOKENS.
//     N numbers the answered chat requests since start (1, 2, ...).
//   Any other path 404; another method on these paths 405.
//
// Switches (environment, read at start; "1" turns a flag on)
//   FAKE_LLM_TOKENS=N         content deltas per stream / words per answer (default 8)
//   FAKE_LLM_TEXT=WORDS       words used in turn as delta content (default "hello héllo": the body
//                             carries a multi-byte character)
//   FAKE_LLM_DELAY_MS=N       pause between two writes of a streamed body: between events in "event"
//                             mode, between bytes in "byte" mode; a non-streamed answer waits
//                             TOKENS*N first (default 0)
//   FAKE_LLM_CHUNKING=MODE    how a streamed body is cut into writes:
//                               event       one write per event (default)
//                               byte        one write (one HTTP chunk) per byte
//                               split-utf8  every write ends inside an event: right after the lead
//                                           byte of its first multi-byte character, or else in the
//                                           middle of its line; the rest of that event starts the
//                                           next write
//                               all         the whole body, with the final chunk, in one write
//   FAKE_LLM_CRLF=1           SSE lines end in "\r\n"
//   FAKE_LLM_COMMENT=1        the comment line ": keep-alive" comes before the first event
//   FAKE_LLM_NO_USAGE=1       no usage event (stream) and no "usage" member (non-stream)
//   FAKE_LLM_NO_DONE=1        the stream ends without "data: [DONE]" (the HTTP body still ends cleanly)
//   FAKE_LLM_DIE_AFTER=N      once N "data:" events of a stream are written, the process ends at
//                             once with _exit(3); 0 ends it right after the response header
//   FAKE_LLM_ERROR_STATUS=S   chat completions answer status S with a text/plain body:
//   FAKE_LLM_ERROR_BODY=TEXT    (default "simulated backend error")
//   FAKE_LLM_UNHEALTHY=1      /health answers 503
//   FAKE_LLM_HEALTH_FILE=PATH /health answers 503 while PATH exists (looked at on every request)
//   FAKE_LLM_STARTUP_MS=N     wait N ms before listening, as a model load would; connections are
//                             refused meanwhile (default 0)
//   FAKE_LLM_IGNORE_SIGTERM=1 SIGTERM is ignored (SIGINT still ends it, SIGKILL always does)
//   FAKE_LLM_STDERR_FILE=PATH the bytes of PATH are written to stderr at start, as they are (a
//                             server's own log output, however malformed)
//   FAKE_LLM_WORKER_PIDFILE=PATH  starts a worker process ("sleep 3600") as a real server starts
//                             its workers, and writes its pid to PATH; the worker is not stopped
//                             when the server ends
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr std::string_view kProgram = "fake-inference-server";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Chunking { event, byte, split_utf8, all };

struct Settings {
    std::string model;
    unsigned short port = 8000;
    std::uint64_t tokens = 8;
    std::vector<std::string> words{"hello", "h\xc3\xa9llo"};
    std::chrono::milliseconds delay{0};
    Chunking chunking = Chunking::event;
    bool crlf = false;
    bool comment = false;
    bool no_usage = false;
    bool no_done = false;
    std::optional<std::uint64_t> die_after;
    std::optional<unsigned> error_status;
    std::string error_body = "simulated backend error";
    bool unhealthy = false;
    std::string health_file;
    std::chrono::milliseconds startup{0};
    bool ignore_sigterm = false;
};

Settings settings;
std::uint64_t next_completion_id = 1;

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void die_now(std::uint64_t events) {
    say(fmt::format("{}: exiting after {} events (FAKE_LLM_DIE_AFTER)", kProgram, events));
    ::_exit(3);
}

// ---- settings --------------------------------------------------------------------------------

std::uint64_t parse_number(std::string_view text, std::string_view what, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max)
        throw UsageError(fmt::format("{}: not a number from 0 to {}: '{}'", what, max, text));
    return value;
}

const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool env_flag(const char* name) {
    const char* value = env_text(name);
    return value && std::string_view(value) != "0";
}

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t max) {
    const char* value = env_text(name);
    if (!value) return std::nullopt;
    return parse_number(value, name, max);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

void read_environment() {
    constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000;
    if (auto n = env_number("FAKE_LLM_TOKENS", 100'000'000)) settings.tokens = *n;
    if (auto n = env_number("FAKE_LLM_DELAY_MS", kMaxMs)) settings.delay = std::chrono::milliseconds(*n);
    if (auto n = env_number("FAKE_LLM_STARTUP_MS", kMaxMs)) settings.startup = std::chrono::milliseconds(*n);
    settings.die_after = env_number("FAKE_LLM_DIE_AFTER", UINT64_MAX);
    if (auto n = env_number("FAKE_LLM_ERROR_STATUS", 999)) {
        if (*n < 100) throw UsageError("FAKE_LLM_ERROR_STATUS: not an HTTP status");
        settings.error_status = static_cast<unsigned>(*n);
    }
    if (const char* body = std::getenv("FAKE_LLM_ERROR_BODY")) settings.error_body = body;
    if (const char* text = env_text("FAKE_LLM_TEXT")) {
        auto words = split_words(text);
        if (!words.empty()) settings.words = std::move(words);
    }
    if (const char* mode = env_text("FAKE_LLM_CHUNKING")) {
        const std::string_view m = mode;
        if (m == "event") settings.chunking = Chunking::event;
        else if (m == "byte") settings.chunking = Chunking::byte;
        else if (m == "split-utf8") settings.chunking = Chunking::split_utf8;
        else if (m == "all") settings.chunking = Chunking::all;
        else throw UsageError(fmt::format("FAKE_LLM_CHUNKING: unknown mode '{}' (event, byte, split-utf8, all)", m));
    }
    settings.crlf = env_flag("FAKE_LLM_CRLF");
    settings.comment = env_flag("FAKE_LLM_COMMENT");
    settings.no_usage = env_flag("FAKE_LLM_NO_USAGE");
    settings.no_done = env_flag("FAKE_LLM_NO_DONE");
    settings.unhealthy = env_flag("FAKE_LLM_UNHEALTHY");
    if (const char* file = env_text("FAKE_LLM_HEALTH_FILE")) settings.health_file = file;
    settings.ignore_sigterm = env_flag("FAKE_LLM_IGNORE_SIGTERM");
}

// "serve MODEL" or "--model MODEL", and "--port P"; the name "vllm-mlx" requires "serve".
void parse_args(int argc, char** argv) {
    std::string_view name = argc > 0 ? argv[0] : kProgram;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const bool as_vllm = name == "vllm-mlx";
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::size_t i = 0;
    bool serve = false;
    if (i < args.size() && args[i] == "serve") {
        serve = true;
        ++i;
        if (i < args.size() && !args[i].starts_with("-")) settings.model = args[i++];
    } else if (as_vllm) {
        throw UsageError("usage: vllm-mlx serve MODEL --port P [--continuous-batching]");
    }
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            say(fmt::format("usage: {0} --model MODEL --port P\n       {0} serve MODEL --port P\n"
                            "(see the FAKE_LLM_* switches at the top of its source)", name));
            std::exit(0);
        }
        if (!arg.starts_with("--")) throw UsageError(fmt::format("unexpected argument '{}'", arg));
        std::string_view key = arg;
        std::optional<std::string_view> inline_value;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            key = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string_view {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(fmt::format("missing value for {}", key));
            return args[++i];
        };
        if (key == "--port") {
            settings.port = static_cast<unsigned short>(parse_number(value(), "--port", 65535));
        } else if (key == "--model") {
            settings.model = value();
        } else if (key == "--continuous-batching") {
            // Accepted; batching makes no difference here.
        } else if (!inline_value && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
            ++i;  // an unknown option and its value
        }
    }
    if (settings.model.empty())
        throw UsageError(serve || as_vllm ? "missing MODEL after serve" : "missing --model MODEL");
}

// ---- chat completions ------------------------------------------------------------------------

std::uint64_t count_words(std::string_view text) {
    std::uint64_t n = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = std::isspace(static_cast<unsigned char>(c));
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

std::uint64_t prompt_words(const json& body) {
    std::uint64_t n = 0;
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return 0;
    for (const auto& message : *messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content != message.end() && content->is_string()) n += count_words(content->get_ref<const std::string&>());
    }
    return n;
}

json usage_object(std::uint64_t prompt) {
    return json{{"prompt_tokens", prompt},
                {"completion_tokens", settings.tokens},
                {"total_tokens", prompt + settings.tokens}};
}

// Where a write ends inside an event in split-utf8 mode: just after the lead byte of the first
// multi-byte character, else in the middle of the first line.
std::size_t split_point(std::string_view event) {
    for (std::size_t i = 0; i < event.size(); ++i)
        if (static_cast<unsigned char>(event[i]) >= 0xC0) return i + 1;
    const std::size_t line = std::min(event.find_first_of("\r\n"), event.size());
    return std::max<std::size_t>(1, line / 2);
}

// The events of one streamed answer, built once per request: one per distinct word, so the
// stream itself only points into these strings.
class EventPlan {
public:
    EventPlan(const std::string& id, std::uint64_t prompt) {
        const std::string_view eol = settings.crlf ? "\r\n" : "\n";
        auto event = [&](std::string_view payload) {
            std::string e;
            e.reserve(payload.size() + 6 + 2 * eol.size());
            e.append("data: ").append(payload).append(eol).append(eol);
            return e;
        };
        json chunk{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"model", settings.model},
                   {"choices", json::array({json{{"index", 0},
                                                 {"delta", json{{"content", ""}}},
                                                 {"finish_reason", nullptr}}})}};
        auto& choice = chunk["choices"][0];
        for (const auto& word : settings.words) {
            choice["delta"]["content"] = word + " ";
            word_events_.push_back(event(chunk.dump()));
        }
        if (settings.tokens > 0) {
            choice["delta"]["content"] = settings.words[(settings.tokens - 1) % settings.words.size()] + " ";
            choice["finish_reason"] = "stop";
            last_event_ = event(chunk.dump());
        }
        json usage{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"model", settings.model},
                   {"choices", json::array()},
                   {"usage", usage_object(prompt)}};
        usage_event_ = event(usage.dump());
        done_event_ = event("[DONE]");
        comment_event_ = std::string(": keep-alive").append(eol).append(eol);
        count_ = (settings.comment ? 1 : 0) + settings.tokens + (settings.no_usage ? 0 : 1) + (settings.no_done ? 0 : 1);
    }

    std::uint64_t size() const { return count_; }
    bool is_data(std::uint64_t k) const { return !(settings.comment && k == 0); }

    std::string_view operator[](std::uint64_t k) const {
        if (settings.comment) {
            if (k == 0) return comment_event_;
            --k;
        }
        if (k < settings.tokens) return k + 1 == settings.tokens ? last_event_ : word_events_[k % word_events_.size()];
        k -= settings.tokens;
        if (!settings.no_usage) {
            if (k == 0) return usage_event_;
            --k;
        }
        return done_event_;
    }

private:
    std::vector<std::string> word_events_;
    std::string last_event_, usage_event_, done_event_, comment_event_;
    std::uint64_t count_ = 0;
};

// Writes a streamed body: each call is one socket write (one HTTP chunk when chunked), after the
// configured pause unless it is the first.
class BodyWriter {
public:
    BodyWriter(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {
        if (settings.delay.count() > 0) timer_.emplace(socket.get_executor());
    }

    asio::awaitable<bool> write(std::string_view a, std::string_view b = {}, bool last = false) {
        if (started_ && timer_) {
            timer_->expires_after(settings.delay);
            co_await timer_->async_wait(kTuple);
        }
        started_ = true;
        std::array<asio::const_buffer, 5> buffers;
        std::size_t n = 0;
        const std::size_t size = a.size() + b.size();
        if (chunked_ && size > 0) {
            const auto end = fmt::format_to_n(size_line_.data(), size_line_.size(), "{:x}\r\n", size);
            buffers[n++] = asio::buffer(size_line_.data(), end.size);
        }
        if (!a.empty()) buffers[n++] = asio::buffer(a);
        if (!b.empty()) buffers[n++] = asio::buffer(b);
        if (chunked_ && size > 0) buffers[n++] = asio::buffer("\r\n", 2);
        if (chunked_ && last) buffers[n++] = asio::buffer("0\r\n\r\n", 5);
        if (n == 0) co_return true;
        auto [ec, written] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(buffers.data(), n), kTuple);
        co_return !ec;
    }

    asio::awaitable<bool> finish() {
        if (!chunked_) co_return true;
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer("0\r\n\r\n", 5), kTuple);
        co_return !ec;
    }

private:
    tcp::socket& socket_;
    bool chunked_;
    bool started_ = false;
    std::optional<asio::steady_timer> timer_;
    std::array<char, 24> size_line_{};
};

asio::awaitable<bool> stream_answer(tcp::socket& socket, const Request& req, const std::string& id, std::uint64_t prompt) {
    const EventPlan plan(id, prompt);
    const bool chunked = req.version() >= 11;  // HTTP/1.0: plain body, ended by closing
    const bool keep_alive = chunked && req.keep_alive();

    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(keep_alive);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    if (auto [ec, n] = co_await http::async_write_header(socket, serializer, kTuple); ec) co_return false;

    const std::uint64_t die_after = settings.die_after.value_or(UINT64_MAX);
    if (die_after == 0) die_now(0);
    std::uint64_t data_events = 0;
    BodyWriter out(socket, chunked);

    switch (settings.chunking) {
    case Chunking::event:
        for (std::uint64_t k = 0; k < plan.size(); ++k) {
            if (!co_await out.write(plan[k])) co_return false;
            if (plan.is_data(k) && ++data_events == die_after) die_now(data_events);
        }
        break;
    case Chunking::byte:
        for (std::uint64_t k = 0; k < plan.size(); ++k) {
            const std::string_view event = plan[k];
            for (std::size_t j = 0; j < event.size(); ++j)
                if (!co_await out.write(event.substr(j, 1))) co_return false;
            if (plan.is_data(k) && ++data_events == die_after) die_now(data_events);
        }
        break;
    case Chunking::split_utf8: {
        std::string_view pending;  // the tail of the previous event
        for (std::uint64_t k = 0; k < plan.size(); ++k) {
            const std::string_view event = plan[k];
            if (plan.is_data(k) && data_events + 1 == die_after) {
                if (co_await out.write(pending, event)) die_now(data_events + 1);
                co_return false;
            }
            const std::size_t cut = split_point(event);
            if (!co_await out.write(pending, event.substr(0, cut))) co_return false;
            pending = event.substr(cut);
            if (plan.is_data(k)) ++data_events;
        }
        if (!pending.empty() && !co_await out.write(pending)) co_return false;
        break;
    }
    case Chunking::all: {
        std::string body;
        bool dying = false;
        for (std::uint64_t k = 0; k < plan.size() && !dying; ++k) {
            body.append(plan[k]);
            dying = plan.is_data(k) && ++data_events == die_after;
        }
        if (!co_await out.write(body, {}, !dying)) co_return false;
        if (dying) die_now(data_events);
        co_return keep_alive;
    }
    }
    if (!co_await out.finish()) co_return false;
    co_return keep_alive;
}

// ---- HTTP ------------------------------------------------------------------------------------

asio::awaitable<bool> answer(tcp::socket& socket, const Request& req, http::status status,
                             std::string_view content_type, std::string body, std::string_view allow = {}) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, content_type);
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, res, kTuple);
    co_return !ec && res.keep_alive();
}

bool healthy() {
    if (settings.unhealthy) return false;
    struct stat st;
    return settings.health_file.empty() || ::stat(settings.health_file.c_str(), &st) != 0;
}

asio::awaitable<bool> chat_completions(tcp::socket& socket, const Request& req) {
    const json body = json::parse(req.body(), nullptr, false);
    bool stream = false;
    if (body.is_object()) {
        auto it = body.find("stream");
        stream = it != body.end() && it->is_boolean() && it->get<bool>();
    }
    say(fmt::format("POST {} stream={}", std::string_view(req.target()), stream));

    if (settings.error_status)
        co_return co_await answer(socket, req, static_cast<http::status>(*settings.error_status),
                                  "text/plain; charset=utf-8", settings.error_body);
    if (!body.is_object())
        co_return co_await answer(socket, req, http::status::bad_request, "text/plain; charset=utf-8",
                                  "request body is not a JSON object\n");

    const std::string id = fmt::format("chatcmpl-{}", next_completion_id++);
    const std::uint64_t prompt = prompt_words(body);
    if (stream) co_return co_await stream_answer(socket, req, id, prompt);

    if (settings.delay.count() > 0 && settings.tokens > 0) {
        asio::steady_timer timer(socket.get_executor(), settings.delay * settings.tokens);
        co_await timer.async_wait(kTuple);
    }
    std::string content;
    for (std::uint64_t i = 0; i < settings.tokens; ++i) {
        if (i > 0) content += ' ';
        content += settings.words[i % settings.words.size()];
    }
    json result{{"id", id},
                {"object", "chat.completion"},
                {"model", settings.model},
                {"choices", json::array({json{{"index", 0},
                                              {"message", json{{"role", "assistant"}, {"content", std::move(content)}}},
                                              {"finish_reason", "stop"}}})}};
    if (!settings.no_usage) result["usage"] = usage_object(prompt);
    co_return co_await answer(socket, req, http::status::ok, "application/json", result.dump());
}

asio::awaitable<bool> route(tcp::socket& socket, const Request& req) {
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get;
    constexpr std::string_view kText = "text/plain; charset=utf-8";

    if (path == "/v1/chat/completions") {
        if (req.method() == http::verb::post) co_return co_await chat_completions(socket, req);
        say(fmt::format("{} {}", std::string_view(req.method_string()), target));
        co_return co_await answer(socket, req, http::status::method_not_allowed, kText, "method not allowed\n", "POST");
    }
    say(fmt::format("{} {}", std::string_view(req.method_string()), target));
    if (path == "/health") {
        if (!get) co_return co_await answer(socket, req, http::status::method_not_allowed, kText, "method not allowed\n", "GET");
        if (healthy()) co_return co_await answer(socket, req, http::status::ok, "application/json", R"({"status":"ok"})");
        co_return co_await answer(socket, req, http::status::service_unavailable, "application/json", R"({"status":"unhealthy"})");
    }
    if (path == "/v1/models") {
        if (!get) co_return co_await answer(socket, req, http::status::method_not_allowed, kText, "method not allowed\n", "GET");
        const json models{{"object", "list"},
                          {"data", json::array({json{{"id", settings.model}, {"object", "model"}, {"owned_by", "fake"}}})}};
        co_return co_await answer(socket, req, http::status::ok, "application/json", models.dump());
    }
    co_return co_await answer(socket, req, http::status::not_found, kText, "not found\n");
}

asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, kTuple);
        if (hec) break;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
            if (cec) break;
        }
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
        if (ec == http::error::body_limit) {
            Request req = parser.release();
            req.keep_alive(false);
            co_await answer(socket, req, http::status::payload_too_large, "text/plain; charset=utf-8", "request body too large\n");
            break;
        }
        if (ec) break;
        const Request req = parser.release();
        if (!co_await route(socket, req)) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

asio::awaitable<void> serve(asio::io_context& io, int& exit_status) {
    if (const char* file = std::getenv("FAKE_LLM_STDERR_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
    }
    if (settings.startup.count() > 0) {
        asio::steady_timer timer(io, settings.startup);
        co_await timer.async_wait(kTuple);
    }
    tcp::acceptor acceptor(io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), settings.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %s\n", kProgram.data(), unsigned(settings.port), e.what());
        exit_status = 1;
        io.stop();
        co_return;
    }
    say(fmt::format("{} listening on 127.0.0.1:{} (model {})", kProgram, acceptor.local_endpoint().port(), settings.model));
    asio::steady_timer backoff(io);
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {  // typically out of file descriptors: let some connections end
            backoff.expires_after(std::chrono::milliseconds(20));
            co_await backoff.async_wait(kTuple);
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
}

void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
    try {
        parse_args(argc, argv);
        read_environment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram.data(), e.what());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_file_limit();
    if (const char* pidfile = std::getenv("FAKE_LLM_WORKER_PIDFILE")) {
        pid_t worker = -1;
        char sleep_program[] = "sleep";
        char forever[] = "3600";
        char* worker_argv[] = {sleep_program, forever, nullptr};
        if (posix_spawnp(&worker, "sleep", nullptr, nullptr, worker_argv, environ) == 0) {
            std::ofstream(pidfile) << worker << "\n";
        }
    }

    asio::io_context io(1);
    asio::signal_set signals(io, SIGINT);
    if (settings.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
    else signals.add(SIGTERM);
    signals.async_wait([&](const beast::error_code& ec, int signal) {
        if (ec) return;
        say(fmt::format("{}: stopping on {}", kProgram, signal == SIGINT ? "SIGINT" : "SIGTERM"));
        io.stop();
    });
    int exit_status = 0;
    asio::co_spawn(io, serve(io, exit_status), asio::detached);
    io.run();
    return exit_status;
}
