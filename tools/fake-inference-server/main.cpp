// Fake inference server: a fast, deterministic stand-in for an OpenAI-compatible MLX inference
// server ("vllm-mlx", "python3 -m mlx_lm.server"), for tests, benchmarks and the demo. One
// thread, coroutines, HTTP/1.1 keep-alive, any number of connections. Listens on 127.0.0.1 only.
// By default it is kinder than either real server; FAKE_LLM_FLAVOR makes it answer as one of them
// does (see "Flavours" below).
//
// Command lines
//   fake-inference-server --model MODEL --port P
//   fake-inference-server serve MODEL --port P
//   vllm-mlx serve MODEL --port P [--continuous-batching]   (installed or linked under that name)
//   python3 -m mlx_lm.server --model MODEL --port P         (sim/python/mlx_lm/server.py execs it)
// Other "--option [value]" arguments are accepted and ignored ("--max-tokens N" is read by the
// flavours). "--port 0" takes a free port (the ready line names it). Bad arguments or switches:
// message on stderr, exit 2; the port cannot be bound: exit 1.
//
// Output (stdout, flushed per line)
//   "fake-inference-server listening on 127.0.0.1:P (model MODEL)" once connections are accepted,
//   then one line per request: "GET /health", "POST /v1/chat/completions stream=true", ...
//   (in every flavour, beside the flavour's own lines).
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
//                      the TOKENS words joined by spaces (no more than the request's max_tokens,
//                      when that is a non-negative integer: a one-token warm-up is quick, as on a
//                      real server); the same "usage", its C the number of words.
//     P = number of whitespace-separated words in the string "content" of every message, C = TOKENS.
//     N numbers the answered chat requests since start (1, 2, ...).
//   Any other path 404; another method on these paths 405.
//
// Switches (environment, read at start; "1" turns a flag on). A switch the chosen flavour has no
// use for is a usage error (exit 2) rather than silently ignored.
//   FAKE_LLM_FLAVOR=NAME      fake (the default), mlx-lm or vllm-mlx: see "Flavours"
//   FAKE_LLM_TOKENS=N         content deltas per stream / words per answer (default 8)
//   FAKE_LLM_TEXT=WORDS       words used in turn as delta content (default "hello héllo": the body
//                             carries a multi-byte character)
//   FAKE_LLM_DELAY_MS=N       pause between two writes of a streamed body: between events in "event"
//                             mode, between bytes in "byte" mode; a non-streamed answer waits
//                             TOKENS*N first (default 0). Flavours: the time each token takes
//                             (the EOS token too), streamed or not
//   FAKE_LLM_CHUNKING=MODE    how a streamed body is cut into writes:
//                               event       one write per event (default)
//                               byte        one write (one HTTP chunk) per byte (fake only)
//                               split-utf8  every write ends inside an event: right after the lead
//                                           byte of its first multi-byte character, or else in the
//                                           middle of its line; the rest of that event starts the
//                                           next write
//                               all         the whole body, with the final chunk, in one write
//                                           (fake only)
//   FAKE_LLM_CRLF=1           SSE lines end in "\r\n" (fake only)
//   FAKE_LLM_COMMENT=1        the comment line ": keep-alive" comes before the first event (fake only)
//   FAKE_LLM_NO_USAGE=1       no usage event (stream) and no "usage" member (non-stream) (fake only)
//   FAKE_LLM_NO_DONE=1        the stream ends without "data: [DONE]" (the HTTP body still ends
//                             cleanly) (fake only)
//   FAKE_LLM_DIE_AFTER=N      once N "data:" events of a stream are written, the process ends at
//                             once with _exit(3); 0 ends it right after the response header
//   FAKE_LLM_ERROR_STATUS=S   chat completions answer status S with a text/plain body:
//   FAKE_LLM_ERROR_BODY=TEXT    (default "simulated backend error")
//   FAKE_LLM_UNHEALTHY=1      /health answers 503 (neither real server ever does)
//   FAKE_LLM_HEALTH_FILE=PATH /health answers 503 while PATH exists (looked at on every request)
//   FAKE_LLM_STARTUP_MS=N     wait N ms before listening, as a model load would; connections are
//                             refused meanwhile (default 0). mlx-lm: listens at once, and chat
//                             requests wait until the N ms have passed
//   FAKE_LLM_IGNORE_SIGTERM=1 SIGTERM is ignored (SIGINT still ends it, SIGKILL always does)
//   FAKE_LLM_STDERR_FILE=PATH the bytes of PATH are written to stderr at start, as they are (a
//                             server's own log output, however malformed)
//   FAKE_LLM_WORKER_PIDFILE=PATH  starts a worker process ("sleep 3600") as a real server starts
//                             its workers, and writes its pid to PATH; the worker is not stopped
//                             when the server ends
//   FAKE_LLM_REQUEST_LOG=PATH every chat-completion request body, as received, is appended to PATH
//                             as one line (CR and LF inside it turned into spaces)
//   FAKE_LLM_REASONING=N      flavours: the first N tokens are thinking ("reasoning" deltas and
//                             message member for mlx-lm, "reasoning_content" for vllm-mlx)
//   FAKE_LLM_TOOL_CALL=1      flavours: the answer is one tool call (to the first tool the request
//                             offers, else "get_weather"), finish_reason "tool_calls"; its tokens
//                             are never streamed as text
//   FAKE_LLM_STREAM_ERROR_AFTER=N  flavours: generation fails after N events (mlx-lm: data events;
//                             vllm-mlx: token chunks), as the server's own error handling shows it;
//                             a non-streamed request fails when N < C. The process lives on
//   FAKE_LLM_LOAD_FAIL=1      mlx-lm: the model never loads; FAKE_LLM_NO_HEALTH=1 mlx-lm: /health is
//                             404 "Not Found", as in mlx-lm 0.24.0 and older
//   FAKE_LLM_KEEPALIVE_MS=N   vllm-mlx: idle time after an answer before a connection is closed (5000)
//   FAKE_LLM_HEARTBEAT_MS=N   vllm-mlx: quiet time in a stream before ": heartbeat" (5000)
//   VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION=wait  vllm-mlx without --continuous-batching: a request
//                             waits for the one generating instead of being turned away
//
// Flavours: the bytes a client sees, replayed from the real servers. In both, a request generates
// min(TOKENS, max_tokens) text tokens; when max_tokens > TOKENS the model also emits an EOS token
// (finish_reason "stop", C = TOKENS + 1), else it stops at max_tokens (finish_reason "length",
// C = max_tokens). Words as in the fake flavour ("WORD " per token); P as there.
//   mlx-lm (mlx_lm.server 0.32, Python http.server)
//     HTTP/1.0, a new connection per request, closed after every answer; the head is Server, Date,
//     "Content-type" (lower-case t), Cache-Control on streams, three Access-Control-Allow-* "*";
//     only a whole chat answer has a Content-Length: every other body ends at the close.
//     JSON as json.dumps writes it (", ", ": ", non-ASCII as \uXXXX). Targets match whole (query
//     included); GET and POST only (else 501, http.server's HTML page).
//     /health             200 {"status": "ok"} from the start, while the model loads too
//     /v1/models          the HF cache's models that have model.safetensors.index.json; no cache:
//                         200 with an empty body (and a traceback)
//     chat, in order      411 without Content-Length; 400 {"error": "Invalid JSON in request body:
//                         ..."}; 400 not an object; a bad parameter (stream not bool, max_tokens not
//                         an int >= 0, temperature < 0, top_p outside 0..1, model not a string) or
//                         no "messages": no answer at all, a traceback, the connection closed; then
//                         the request waits for the model (for ever with LOAD_FAIL, with no head);
//                         a "model" other than MODEL (and "default_model"): "Loading model" log
//                         lines and 404 {"error": ...}, and the next request reloads MODEL
//     stream              ": keepalive p/P" comments (2 or 3), one event per token
//                         {id, system_fingerprint, object, model, created, choices} with the role
//                         in every delta, a final event with finish_reason and delta {"role"}, a
//                         "chat.completion" usage event with "choices": [] only when
//                         stream_options.include_usage is true (stream_options without that key:
//                         a KeyError traceback and the close, no [DONE]), data: [DONE], close.
//                         "model" echoes the request's, or "default_model". Default max_tokens 512
//     errors              DIE_AFTER and STREAM_ERROR_AFTER both end the body cleanly, without [DONE]
//     output              stdout: the deprecation line first; stderr: the UserWarning, "... - INFO -
//                         Starting httpd at 127.0.0.1 on port P...", an access line per answer
//                         ('127.0.0.1 - - [date] "GET /health HTTP/1.1" 200 -'), "Prompt processing
//                         progress: p/P" lines, tracebacks as socketserver prints them
//     SIGTERM             kills it (Python's default action); SIGINT ends it with status 0
//   vllm-mlx (vllm-mlx 0.4.1 on uvicorn and h11)
//     HTTP/1.1 keep-alive, idle connections closed KEEPALIVE_MS after an answer; heads are date,
//     server: uvicorn, then the body's headers; JSON compact with raw UTF-8 and a content-length.
//     /health             200 {"status":"healthy","model_loaded":true,"model_name":MODEL,...,
//                         "engine_type":"batched"|"simple","mcp":null}
//     /v1/models          [{"id":MODEL,"object":"model","created":T,"owned_by":"vllm-mlx"}]
//     chat, in order      422 {"detail":[...]} for JSON that does not parse, a body that is not an
//                         object, "model" or "messages" missing or of the wrong type, max_tokens
//                         not an int > 0; 404 {"detail":"The model `X` does not exist. Available
//                         model: `MODEL`"}; 400 for max_tokens above 32768 (or --max-tokens)
//     stream              "text/event-stream; charset=utf-8", chunked, one event per chunk: a
//                         role-only chunk, one {"content"} chunk per token, the finishing chunk
//                         with finish_reason and usage (delta {} on stop, the last token's content
//                         on length), "usage":null on every other chunk, an extra "choices":[]
//                         usage chunk with stream_options.include_usage, data: [DONE]. ": heartbeat"
//                         whenever nothing was sent for HEARTBEAT_MS
//     errors              STREAM_ERROR_AFTER: "Streaming error, ensuring terminal frame: ..." on
//                         stderr and data: [DONE], no finish_reason, the body properly ended; a
//                         non-streamed one gets 500 "Internal Server Error". DIE_AFTER cuts the
//                         chunked body
//     SimpleEngine        without --continuous-batching one request generates at a time; another
//                         gets 503 {"detail":{"error":"text_generation_busy",...}}, or when streamed
//                         200, the role chunk and data: [DONE] only (unless admission is "wait")
//     output              stderr: uvicorn's and vllm_mlx's INFO lines ("INFO:     Started server
//                         process [PID]", ..., "INFO:vllm_mlx.server:[REQUEST] POST ..."); stdout:
//                         the access log ('INFO:     127.0.0.1:PORT - "GET /health HTTP/1.1" 200 OK')
//     SIGTERM, SIGINT     no new connections, idle ones closed, answers under way run to their end,
//                         then exit 0; a second signal ends it at once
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
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
enum class Flavor { fake, mlx_lm, vllm_mlx };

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

    Flavor flavor = Flavor::fake;
    std::string request_log;
    std::uint64_t reasoning = 0;
    bool tool_call = false;
    std::optional<std::uint64_t> stream_error_after;
    bool load_fail = false;
    bool no_health = false;
    std::chrono::milliseconds keepalive{5000};
    std::chrono::milliseconds heartbeat{5000};
    bool continuous_batching = false;
    bool wait_admission = false;
    std::string max_tokens_option;           // --max-tokens as given
    std::optional<std::uint64_t> max_tokens;  // the server's default for a request without one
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
    if (const char* file = env_text("FAKE_LLM_REQUEST_LOG")) settings.request_log = file;

    if (const char* flavor = env_text("FAKE_LLM_FLAVOR")) {
        const std::string_view f = flavor;
        if (f == "fake") settings.flavor = Flavor::fake;
        else if (f == "mlx-lm") settings.flavor = Flavor::mlx_lm;
        else if (f == "vllm-mlx") settings.flavor = Flavor::vllm_mlx;
        else throw UsageError(fmt::format("FAKE_LLM_FLAVOR: unknown flavour '{}' (fake, mlx-lm, vllm-mlx)", f));
    }
    const bool fake = settings.flavor == Flavor::fake;
    const bool mlx = settings.flavor == Flavor::mlx_lm;
    // A switch the chosen flavour has no use for is refused rather than ignored, so that a test
    // never believes it exercised something the server left out.
    auto only = [](bool set, const char* name, bool allowed, std::string_view where) {
        if (set && !allowed) throw UsageError(fmt::format("{}: only with FAKE_LLM_FLAVOR={}", name, where));
    };
    for (const char* name : {"FAKE_LLM_CRLF", "FAKE_LLM_COMMENT", "FAKE_LLM_NO_USAGE", "FAKE_LLM_NO_DONE"})
        only(env_flag(name), name, fake, "fake");
    only(settings.chunking == Chunking::byte || settings.chunking == Chunking::all, "FAKE_LLM_CHUNKING=byte|all", fake,
         "fake");
    for (const char* name : {"FAKE_LLM_REASONING", "FAKE_LLM_STREAM_ERROR_AFTER"})
        only(env_text(name) != nullptr, name, !fake, "mlx-lm or vllm-mlx");
    only(env_flag("FAKE_LLM_TOOL_CALL"), "FAKE_LLM_TOOL_CALL", !fake, "mlx-lm or vllm-mlx");
    for (const char* name : {"FAKE_LLM_LOAD_FAIL", "FAKE_LLM_NO_HEALTH"}) only(env_flag(name), name, mlx, "mlx-lm");
    for (const char* name : {"FAKE_LLM_KEEPALIVE_MS", "FAKE_LLM_HEARTBEAT_MS"})
        only(env_text(name) != nullptr, name, settings.flavor == Flavor::vllm_mlx, "vllm-mlx");

    if (auto n = env_number("FAKE_LLM_REASONING", UINT64_MAX)) settings.reasoning = *n;
    settings.tool_call = env_flag("FAKE_LLM_TOOL_CALL");
    settings.stream_error_after = env_number("FAKE_LLM_STREAM_ERROR_AFTER", UINT64_MAX);
    settings.load_fail = env_flag("FAKE_LLM_LOAD_FAIL");
    settings.no_health = env_flag("FAKE_LLM_NO_HEALTH");
    if (auto n = env_number("FAKE_LLM_KEEPALIVE_MS", kMaxMs)) settings.keepalive = std::chrono::milliseconds(*n);
    if (auto n = env_number("FAKE_LLM_HEARTBEAT_MS", kMaxMs))
        settings.heartbeat = std::chrono::milliseconds(std::max<std::uint64_t>(*n, 1));
    if (const char* mode = env_text("VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION"))
        settings.wait_admission = std::string_view(mode) == "wait";
    if (!fake && !settings.max_tokens_option.empty())
        settings.max_tokens = parse_number(settings.max_tokens_option, "--max-tokens", UINT64_MAX);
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
            say(
                fmt::format("usage: {0} --model MODEL --port P\n       {0} serve MODEL --port P\n"
                            "(see the FAKE_LLM_* switches at the top of its source)",
                            name));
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
        if (key == "--max-tokens") {  // looked at by the flavours only, which read it after this
            if (inline_value) settings.max_tokens_option = *inline_value;
            else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) settings.max_tokens_option = args[i + 1];
        }
        if (key == "--port") {
            settings.port = static_cast<unsigned short>(parse_number(value(), "--port", 65535));
        } else if (key == "--model") {
            settings.model = value();
        } else if (key == "--continuous-batching") {
            settings.continuous_batching = true;  // vllm-mlx: requests are generated side by side
        } else if (!inline_value && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
            ++i;  // an unknown option and its value
        }
    }
    if (settings.model.empty())
        throw UsageError(serve || as_vllm ? "missing MODEL after serve" : "missing --model MODEL");
}

// ---- chat completions ------------------------------------------------------------------------

// One line per request body, so that a test reads back exactly what a client sent; the file is
// opened for each line, since a test may move it away between requests.
void log_request_body(std::string_view body) {
    if (settings.request_log.empty()) return;
    std::string line(body);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    line += '\n';
    if (std::FILE* file = std::fopen(settings.request_log.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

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

json usage_object(std::uint64_t prompt, std::uint64_t completion = settings.tokens) {
    return json{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

std::optional<std::uint64_t> token_limit(const json& body);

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
                   {"choices",
                    json::array({json{{"index", 0}, {"delta", json{{"content", ""}}}, {"finish_reason", nullptr}}})}};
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
        count_ = (settings.comment ? 1 : 0) + settings.tokens + (settings.no_usage ? 0 : 1) +
                 (settings.no_done ? 0 : 1);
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

// One socket write of a streamed body: `a` then `b`, as one HTTP chunk when chunked, followed by
// the last chunk when `last`. `size_line` holds the chunk's size line while the write runs.
asio::awaitable<bool> write_piece(tcp::socket& socket, std::array<char, 24>& size_line, bool chunked,
                                  std::string_view a, std::string_view b, bool last) {
    std::array<asio::const_buffer, 5> buffers;
    std::size_t n = 0;
    const std::size_t size = a.size() + b.size();
    if (chunked && size > 0) {
        const auto end = fmt::format_to_n(size_line.data(), size_line.size(), "{:x}\r\n", size);
        buffers[n++] = asio::buffer(size_line.data(), end.size);
    }
    if (!a.empty()) buffers[n++] = asio::buffer(a);
    if (!b.empty()) buffers[n++] = asio::buffer(b);
    if (chunked && size > 0) buffers[n++] = asio::buffer("\r\n", 2);
    if (chunked && last) buffers[n++] = asio::buffer("0\r\n\r\n", 5);
    if (n == 0) co_return true;
    auto [ec, written] = co_await asio::async_write(socket, std::span<const asio::const_buffer>(buffers.data(), n),
                                                    kTuple);
    co_return !ec;
}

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
        co_return co_await write_piece(socket_, size_line_, chunked_, a, b, last);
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

asio::awaitable<bool> stream_answer(tcp::socket& socket, const Request& req, const std::string& id,
                                    std::uint64_t prompt) {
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
    log_request_body(req.body());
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

    const std::uint64_t tokens = std::min(settings.tokens, token_limit(body).value_or(settings.tokens));
    if (settings.delay.count() > 0 && tokens > 0) {
        asio::steady_timer timer(socket.get_executor(), settings.delay * tokens);
        co_await timer.async_wait(kTuple);
    }
    std::string content;
    for (std::uint64_t i = 0; i < tokens; ++i) {
        if (i > 0) content += ' ';
        content += settings.words[i % settings.words.size()];
    }
    json result{{"id", id},
                {"object", "chat.completion"},
                {"model", settings.model},
                {"choices", json::array({json{{"index", 0},
                                              {"message", json{{"role", "assistant"}, {"content", std::move(content)}}},
                                              {"finish_reason", "stop"}}})}};
    if (!settings.no_usage) result["usage"] = usage_object(prompt, tokens);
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
        if (!get)
            co_return co_await answer(socket, req, http::status::method_not_allowed, kText, "method not allowed\n",
                                      "GET");
        if (healthy())
            co_return co_await answer(socket, req, http::status::ok, "application/json", R"({"status":"ok"})");
        co_return co_await answer(socket, req, http::status::service_unavailable, "application/json",
                                  R"({"status":"unhealthy"})");
    }
    if (path == "/v1/models") {
        if (!get)
            co_return co_await answer(socket, req, http::status::method_not_allowed, kText, "method not allowed\n",
                                      "GET");
        const json models{{"object", "list"},
                          {"data",
                           json::array({json{{"id", settings.model}, {"object", "model"}, {"owned_by", "fake"}}})}};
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
            co_await answer(socket, req, http::status::payload_too_large, "text/plain; charset=utf-8",
                            "request body too large\n");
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

// ---- the flavours: what both real servers have in common -------------------------------------

using Clock = std::chrono::steady_clock;

// A block of lines goes out in one write, so a reader never sees half of it.
void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string format_time(std::time_t t, const char* format, bool utc) {
    std::tm tm{};
    if (utc) ::gmtime_r(&t, &tm);
    else ::localtime_r(&t, &tm);
    std::array<char, 64> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), format, &tm));
}

std::string http_date() { return format_time(std::time(nullptr), "%a, %d %b %Y %H:%M:%S GMT", true); }

// Python logging's asctime: local time with milliseconds.
std::string py_asctime() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{},{:03}", format_time(std::chrono::system_clock::to_time_t(now), "%Y-%m-%d %H:%M:%S", false),
                       ms);
}

std::string_view reason_phrase(unsigned status) {
    return std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
}

std::mt19937_64& random_bits() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

std::string random_hex(std::size_t digits) {
    std::string hex;
    while (hex.size() < digits) hex += fmt::format("{:016x}", random_bits()());
    hex.resize(digits);
    return hex;
}

std::string uuid4() {
    std::string h = random_hex(32);
    h[12] = '4';
    h[16] = "89ab"[random_bits()() % 4];
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool stream_requested(const json& body) {
    const json* stream = member(body, "stream");
    return stream && stream->is_boolean() && stream->get<bool>();
}

// Python's truth value of a decoded JSON value.
bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        case json::value_t::string:
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        default: return false;
    }
}

// max_tokens of a request as a count, when it is a non-negative integer.
std::optional<std::uint64_t> token_limit(const json& body) {
    const json* n = member(body, "max_tokens");
    if (!n || !n->is_number_integer()) return std::nullopt;
    if (n->is_number_unsigned()) return n->get<std::uint64_t>();
    const auto v = n->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

// One code point of UTF-8 at `i`, which moves past it; a malformed sequence reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80) return lead;
    const std::size_t extra = lead >= 0xC2 && lead <= 0xDF   ? 1
                              : lead >= 0xE0 && lead <= 0xEF ? 2
                              : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                             : 0;
    if (extra == 0) return 0xFFFD;
    char32_t cp = lead & (0x7Fu >> (extra + 1));
    for (std::size_t k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0u) != 0x80u) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3Fu);
    }
    const char32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

// json.dumps with its defaults: ", " and ": " between members, and only ASCII out, everything
// else as \uXXXX (surrogate pairs above U+FFFF).
void append_py_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_code_point(s, i);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else if (c < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
                } else {
                    const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
                    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void append_py_json(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it != value.begin()) out += ", ";
                append_py_string(out, it.key());
                out += ": ";
                append_py_json(out, it.value());
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it != value.begin()) out += ", ";
                append_py_json(out, *it);
            }
            out += ']';
            break;
        }
        case json::value_t::string: append_py_string(out, value.get_ref<const std::string&>()); break;
        default: out += value.dump(); break;  // numbers, true, false, null are written alike
    }
}

std::string py_json(const json& value) {
    std::string out;
    append_py_json(out, value);
    return out;
}

// Compact, raw UTF-8 (pydantic, Starlette); text from the environment may not be valid UTF-8.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// What one request generates. The first FAKE_LLM_REASONING tokens are thinking, the rest the
// answer, or with FAKE_LLM_TOOL_CALL the text of one tool call, which is held back until it is
// complete. The model ends with an EOS token of its own, counted in the usage, unless max_tokens
// cuts it short first: max_tokens = TOKENS leaves no room for the EOS token either.
struct Generation {
    std::uint64_t prompt = 0;
    std::uint64_t tokens = 0;  // tokens with text
    bool length = false;

    Generation(std::uint64_t prompt_tokens, std::uint64_t max_tokens)
        : prompt(prompt_tokens), tokens(std::min(max_tokens, settings.tokens)), length(max_tokens <= settings.tokens) {}
    std::uint64_t completion() const { return tokens + (length ? 0 : 1); }
    std::string_view finish() const { return length ? "length" : settings.tool_call ? "tool_calls" : "stop"; }
    bool thinking(std::uint64_t k) const { return k < settings.reasoning; }
    bool in_tool_call(std::uint64_t k) const { return settings.tool_call && !thinking(k); }
    bool calls_tool() const { return settings.tool_call && !length; }
    static std::string text(std::uint64_t k) { return settings.words[k % settings.words.size()] + " "; }
    std::string thought() const { return joined(true); }
    std::string answer() const { return joined(false); }

private:
    std::string joined(bool thinking_part) const {
        std::string out;
        for (std::uint64_t k = 0; k < tokens; ++k)
            if (thinking(k) == thinking_part && (thinking_part || !in_tool_call(k))) out += text(k);
        return out;
    }
};

// The call the model makes: to the first tool the request offers, else to a made-up one.
struct ToolCall {
    std::string id = "call_" + random_hex(24);
    std::string name = "get_weather";
    std::string arguments = R"({"location": "Paris"})";

    explicit ToolCall(const json& body) {
        const json* tools = member(body, "tools");
        if (!tools || !tools->is_array() || tools->empty()) return;
        const json* function = member(tools->front(), "function");
        const json* name_value = function ? member(*function, "name") : nullptr;
        if (name_value && name_value->is_string()) name = name_value->get<std::string>();
    }
};

// Writes a streamed body: one write per event, which is one HTTP chunk when chunked. In
// split-utf8 mode each write stops inside its event and the rest of it leads the next write.
class Sink {
public:
    Sink(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

    // `whole`: the event goes out entire (the process is about to end).
    asio::awaitable<bool> send(std::string_view event, bool whole = false) {
        const std::size_t cut = settings.chunking == Chunking::split_utf8 && !whole ? split_point(event) : event.size();
        const bool ok = co_await write(pending_, event.substr(0, cut));
        pending_.assign(event.substr(cut));
        co_return ok;
    }

    // The rest of the last event, and the last chunk.
    asio::awaitable<bool> finish() {
        const bool ok = co_await write(pending_, {}, true);
        pending_.clear();
        co_return ok;
    }

    Clock::time_point last_write() const { return last_write_; }

private:
    asio::awaitable<bool> write(std::string_view a, std::string_view b, bool last = false) {
        last_write_ = Clock::now();
        co_return co_await write_piece(socket_, size_line_, chunked_, a, b, last);
    }

    tcp::socket& socket_;
    bool chunked_;
    std::string pending_;
    Clock::time_point last_write_ = Clock::now();
    std::array<char, 24> size_line_{};
};

asio::awaitable<void> sleep_for(tcp::socket& socket, Clock::duration duration) {
    if (duration <= Clock::duration::zero()) co_return;
    asio::steady_timer timer(socket.get_executor(), duration);
    co_await timer.async_wait(kTuple);
}

// A request the server never answers: the connection stays open until the client goes.
asio::awaitable<void> hold_until_client_goes(tcp::socket& socket) {
    std::array<char, 512> ignored;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(ignored), kTuple);
        if (ec) co_return;
    }
}

// Answers built outside the coroutines: GCC cannot keep a braced list's array alive across a
// co_await in the same expression.
json object_with(const char* key, json value) {
    json out = json::object();
    out[key] = std::move(value);
    return out;
}

json role_delta() { return object_with("role", "assistant"); }

// ---- mlx-lm: mlx_lm.server 0.32 (http.server, HTTP/1.0) --------------------------------------

constexpr std::string_view kPythonLib =
    "/opt/homebrew/Cellar/python@3.12/3.12.11/Frameworks/Python.framework/Versions/3.12/lib/python3.12";
constexpr std::string_view kMlxLm = "/opt/homebrew/lib/python3.12/site-packages/mlx_lm";
constexpr std::string_view kPythonServer = "BaseHTTP/0.6 Python/3.12.11";
constexpr std::string_view kFingerprint = "0.32.0-0.31.1-macOS-15.6.1-arm64-arm-64bit-applegpu_g15s";
constexpr std::uint64_t kMlxMaxTokens = 512;

Clock::time_point mlx_ready_at;  // when the model has loaded
bool mlx_unloaded = false;       // a failed switch to another model left none loaded

void py_log(std::string_view level, std::string_view message) {
    err(fmt::format("{} - {} - {}\n", py_asctime(), level, message));
}

struct MlxExchange {
    tcp::socket& socket;
    const Request& req;
    std::string client;        // ('127.0.0.1', PORT)
    std::string request_line;  // as the access line quotes it
};

std::string mlx_frame(unsigned line, std::string_view function, std::string_view code) {
    return fmt::format("  File \"{}/server.py\", line {}, in {}\n    {}\n", kMlxLm, line, function, code);
}

// What socketserver prints when a request handler raises: `frames` are the innermost ones.
void handler_traceback(const MlxExchange& x, std::string_view frames, std::string_view error) {
    err(fmt::format(
        "{0}\nException occurred during processing of request from {1}\nTraceback (most recent call last):\n"
        "  File \"{2}/socketserver.py\", line 692, in process_request_thread\n"
        "    self.finish_request(request, client_address)\n"
        "  File \"{2}/socketserver.py\", line 362, in finish_request\n"
        "    self.RequestHandlerClass(request, client_address, self)\n"
        "  File \"{3}/server.py\", line 1011, in __init__\n    super().__init__(*args, **kwargs)\n"
        "  File \"{2}/socketserver.py\", line 761, in __init__\n    self.handle()\n"
        "  File \"{2}/http/server.py\", line 436, in handle\n    self.handle_one_request()\n"
        "  File \"{2}/http/server.py\", line 424, in handle_one_request\n    method()\n"
        "{4}{5}\n{0}\n",
        std::string(40, '-'), x.client, kPythonLib, kMlxLm, frames, error));
}

std::string generation_frames() {
    return mlx_frame(1150, "do_POST", "self.handle_completion(request, stop_words)") +
           mlx_frame(1449, "handle_completion", "for gen in ctx:") +
           fmt::format("  File \"{}/generate.py\", line 717, in stream_generate\n    mx.eval(y)\n", kMlxLm);
}

void write_failed(const MlxExchange& x) {
    handler_traceback(x,
                      mlx_frame(1150, "do_POST", "self.handle_completion(request, stop_words)") +
                          mlx_frame(1462, "handle_completion",
                                    "self.wfile.write(f\"data: {json.dumps(response)}\\n\\n\".encode())") +
                          fmt::format("  File \"{}/socketserver.py\", line 840, in write\n    self._sock.sendall(b)\n",
                                      kPythonLib),
                      "BrokenPipeError: [Errno 32] Broken pipe");
}

// send_response's head; it writes the access line as it goes.
std::string mlx_head(const MlxExchange& x, unsigned status, std::string_view type,
                     std::optional<std::size_t> length = {}) {
    err(fmt::format("127.0.0.1 - - [{}] \"{}\" {} -\n", format_time(std::time(nullptr), "%d/%b/%Y %H:%M:%S", false),
                    x.request_line, status));
    std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\nContent-type: {}\r\n", status,
                                   reason_phrase(status), kPythonServer, http_date(), type);
    if (type == "text/event-stream") head += "Cache-Control: no-cache\r\n";
    head += "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: *\r\nAccess-Control-Allow-Headers: *\r\n";
    if (length) head += fmt::format("Content-Length: {}\r\n", *length);
    head += "\r\n";
    return head;
}

// Only a whole chat answer has a length; every other body ends where the connection does.
asio::awaitable<void> mlx_answer(const MlxExchange& x, unsigned status, std::string_view type, std::string_view body,
                                 bool with_length = false) {
    std::string out = mlx_head(x, status, type, with_length ? std::optional<std::size_t>(body.size()) : std::nullopt);
    out += body;
    co_await asio::async_write(x.socket, asio::buffer(out), kTuple);
}

// Where Python's json module stops reading a body, and its words for why: found for the usual
// faults (no JSON at all, an empty or cut-off body, something after the document).
std::pair<std::size_t, std::string_view> python_json_fault(std::string_view text) {
    std::size_t pos = text.find_first_not_of(" \t\r\n");
    if (pos == std::string_view::npos) return {text.size(), "Expecting value"};
    if (std::string_view("{[\"-0123456789tfn").find(text[pos]) == std::string_view::npos)
        return {pos, "Expecting value"};
    try {
        [[maybe_unused]] const json parsed = json::parse(text);
    } catch (const json::parse_error& e) {
        pos = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        const std::string_view message = e.what();
        if (message.find("expected end of input") != std::string_view::npos) return {pos, "Extra data"};
        if (message.find("parsing object key") != std::string_view::npos)
            return {pos, "Expecting property name enclosed in double quotes"};
        if (message.find("invalid literal") != std::string_view::npos)  // reported where the word starts
            while (pos > 0 && std::isalpha(static_cast<unsigned char>(text[pos - 1]))) --pos;
    }
    return {pos, "Expecting value"};
}

std::string python_json_error(std::string_view text) {
    const auto [pos, what] = python_json_fault(text);
    const std::size_t line_start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n');
    const std::size_t column = line_start == std::string_view::npos ? pos + 1 : pos - line_start;
    return fmt::format("{}: line {} column {} (char {})", what, line, column, pos);
}

// The parameter check that raises before anything is answered: (line, message) of its ValueError.
std::optional<std::pair<unsigned, std::string>> mlx_invalid_parameter(const json& body) {
    const json* v = nullptr;
    if ((v = member(body, "stream")) && !v->is_boolean()) return std::pair{1180u, "stream must be a boolean"};
    if ((v = member(body, "max_tokens")) && !token_limit(body))
        return std::pair{1184u, "max_tokens must be a non-negative integer"};
    if ((v = member(body, "temperature")) && (!v->is_number() || v->get<double>() < 0))
        return std::pair{1188u, "temperature must be a non-negative float"};
    if ((v = member(body, "top_p")) && (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 1))
        return std::pair{1192u, "top_p must be a float between 0 and 1"};
    if ((v = member(body, "model")) && !v->is_string()) return std::pair{1204u, "model must be a string"};
    return std::nullopt;
}

// Subscripting stream_options for "include_usage" fails as Python's would.
std::string_view include_usage_error(const json& options) {
    switch (options.type()) {
        case json::value_t::object: return "KeyError: 'include_usage'";
        case json::value_t::string: return "TypeError: string indices must be integers, not 'str'";
        case json::value_t::array: return "TypeError: list indices must be integers or slices, not str";
        case json::value_t::boolean: return "TypeError: 'bool' object is not subscriptable";
        case json::value_t::number_float: return "TypeError: 'float' object is not subscriptable";
        default: return "TypeError: 'int' object is not subscriptable";
    }
}

// The prompt is processed in steps; each step is a comment in a stream and a log line.
std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_steps(std::uint64_t prompt) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps{{0, prompt}};
    if (prompt >= 2) steps.emplace_back(prompt - 1, prompt);
    steps.emplace_back(prompt, prompt);
    return steps;
}

json mlx_usage(const Generation& g) {
    return json{{"prompt_tokens", g.prompt},
                {"completion_tokens", g.completion()},
                {"total_tokens", g.prompt + g.completion()},
                {"prompt_tokens_details", json{{"cached_tokens", 0}}}};
}

json mlx_tool_calls(const ToolCall& call) {
    return json::array({json{{"function", json{{"name", call.name}, {"arguments", call.arguments}}},
                             {"type", "function"},
                             {"id", call.id},
                             {"index", 0}}});
}

class MlxStream {
public:
    MlxStream(const MlxExchange& x, const json& body, const Generation& g, std::string model)
        : x_(x), body_(body), g_(g), model_(std::move(model)), sink_(x.socket, false) {}

    asio::awaitable<void> run() {
        const std::string head = mlx_head(x_, 200, "text/event-stream");
        if (auto [ec, n] = co_await asio::async_write(x_.socket, asio::buffer(head), kTuple); ec) co_return;
        if (die_after_ == 0) die_now(0);
        for (const auto& [done, total] : progress_steps(g_.prompt)) {
            py_log("INFO", fmt::format("Prompt processing progress: {}/{}", done, total));
            if (!co_await sink_.send(fmt::format(": keepalive {}/{}\n\n", done, total))) co_return write_failed(x_);
        }
        for (std::uint64_t k = 0; k < g_.tokens; ++k) {
            co_await sleep_for(x_.socket, settings.delay);
            if (g_.in_tool_call(k)) continue;
            json delta{{"role", "assistant"}, {g_.thinking(k) ? "reasoning" : "content", Generation::text(k)}};
            if (!co_await emit(event(std::move(delta), nullptr))) co_return;
        }
        if (g_.calls_tool()) {
            json delta{{"role", "assistant"}, {"tool_calls", mlx_tool_calls(ToolCall(body_))}};
            if (!co_await emit(event(std::move(delta), nullptr))) co_return;
        }
        if (!g_.length) co_await sleep_for(x_.socket, settings.delay);  // the EOS token
        if (!co_await emit(event(role_delta(), g_.finish()))) co_return;
        if (const json* options = member(body_, "stream_options"); options && !options->is_null()) {
            const json* include = member(*options, "include_usage");
            if (!include) {
                co_return handler_traceback(x_,
                                            mlx_frame(1150, "do_POST", "self.handle_completion(request, stop_words)") +
                                                mlx_frame(1485, "handle_completion",
                                                          "if self.stream_options[\"include_usage\"]:"),
                                            include_usage_error(*options));
            }
            if (truthy(*include)) {
                json usage{{"id", id_},
                           {"system_fingerprint", kFingerprint},
                           {"object", "chat.completion"},
                           {"model", model_},
                           {"created", created_},
                           {"choices", json::array()},
                           {"usage", mlx_usage(g_)}};
                if (!co_await emit("data: " + py_json(usage) + "\n\n")) co_return;
            }
        }
        if (!co_await emit("data: [DONE]\n\n")) co_return;
        if (!co_await sink_.finish()) write_failed(x_);
    }

private:
    std::string event(json delta, json finish) const {
        const json chunk{
            {"id", id_},
            {"system_fingerprint", kFingerprint},
            {"object", "chat.completion.chunk"},
            {"model", model_},
            {"created", created_},
            {"choices",
             json::array({json{{"index", 0}, {"finish_reason", std::move(finish)}, {"delta", std::move(delta)}}})}};
        return "data: " + py_json(chunk) + "\n\n";
    }

    // One data event; false when the answer ends here (the connection then closes).
    asio::awaitable<bool> emit(std::string_view event) {
        if (settings.stream_error_after && sent_ == *settings.stream_error_after) {
            handler_traceback(
                x_, generation_frames(),
                "RuntimeError: [metal::malloc] Attempting to allocate 137438953472 bytes which is greater "
                "than the maximum allowed buffer size of 77309411328 bytes.");
            co_return false;
        }
        const bool last = sent_ + 1 == die_after_;
        if (!co_await sink_.send(event, last)) {
            write_failed(x_);
            co_return false;
        }
        if (++sent_; last) die_now(sent_);
        co_return true;
    }

    const MlxExchange& x_;
    const json& body_;
    const Generation& g_;
    std::string model_;
    std::string id_ = "chatcmpl-" + uuid4();
    std::int64_t created_ = std::time(nullptr);
    Sink sink_;
    std::uint64_t sent_ = 0;
    std::uint64_t die_after_ = settings.die_after.value_or(UINT64_MAX);
};

asio::awaitable<void> mlx_complete(const MlxExchange& x, const json& body, const Generation& g,
                                   const std::string& model) {
    co_await sleep_for(x.socket, settings.delay * g.completion());
    if (settings.stream_error_after && *settings.stream_error_after < g.completion()) {
        co_return handler_traceback(x, generation_frames(),
                                    "RuntimeError: [metal::malloc] Attempting to allocate 137438953472 bytes which is "
                                    "greater than the maximum allowed buffer size of 77309411328 bytes.");
    }
    const std::string answer = g.answer();
    json message{{"role", "assistant"}, {"content", answer.empty() ? json(nullptr) : json(answer)}};
    if (const std::string thought = g.thought(); !thought.empty()) message["reasoning"] = thought;
    if (g.calls_tool()) message["tool_calls"] = mlx_tool_calls(ToolCall(body));
    const json result{
        {"id", "chatcmpl-" + uuid4()},
        {"system_fingerprint", kFingerprint},
        {"object", "chat.completion"},
        {"model", model},
        {"created", std::time(nullptr)},
        {"choices", json::array({json{{"index", 0}, {"finish_reason", g.finish()}, {"message", std::move(message)}}})},
        {"usage", mlx_usage(g)}};
    co_await mlx_answer(x, 200, "application/json", py_json(result), true);
}

asio::awaitable<void> mlx_chat(const MlxExchange& x) {
    const std::string& raw = x.req.body();
    log_request_body(raw);
    const json body = json::parse(raw, nullptr, false);
    say(fmt::format("POST {} stream={}", std::string_view(x.req.target()), stream_requested(body)));

    if (settings.error_status)
        co_return co_await mlx_answer(x, *settings.error_status, "text/plain; charset=utf-8", settings.error_body);
    if (x.req.find(http::field::content_length) == x.req.end())
        co_return co_await mlx_answer(x, 411, "application/json", R"({"error": "Content-Length header is required"})");
    if (body.is_discarded()) {
        const std::string problem = python_json_error(raw);
        py_log("ERROR", "JSONDecodeError: " + problem);
        const std::string answer = py_json(object_with("error", "Invalid JSON in request body: " + problem));
        co_return co_await mlx_answer(x, 400, "application/json", answer);
    }
    if (!body.is_object())
        co_return co_await mlx_answer(x, 400, "application/json",
                                      R"({"error": "Request should be a JSON dictionary"})");
    // A bad parameter raises in the handler: no answer at all.
    if (auto invalid = mlx_invalid_parameter(body)) {
        co_return handler_traceback(x,
                                    mlx_frame(1142, "do_POST", "self.validate_model_parameters()") +
                                        mlx_frame(invalid->first, "validate_model_parameters",
                                                  fmt::format("raise ValueError(\"{}\")", invalid->second)),
                                    "ValueError: " + invalid->second);
    }
    if (!member(body, "messages")) {
        co_return handler_traceback(x,
                                    mlx_frame(1148, "do_POST", "prompt = endpoints[self.path]()") +
                                        mlx_frame(1556, "handle_chat_completions", "assert \"messages\" in body"),
                                    "AssertionError");
    }

    // The generation thread answers only once a model is loaded; one that failed to load never does.
    if (settings.load_fail) co_return co_await hold_until_client_goes(x.socket);
    if (mlx_unloaded) {
        mlx_unloaded = false;
        py_log("INFO", "Loading model " + settings.model);
        mlx_ready_at = Clock::now() + settings.startup;
    }
    co_await sleep_for(x.socket, mlx_ready_at - Clock::now());

    const json* named = member(body, "model");
    const std::string model = named ? named->get<std::string>() : "default_model";
    if (model != settings.model && model != "default_model") {
        // The server drops its model for the one named, which is not to be had here.
        mlx_unloaded = true;
        py_log("INFO", "Loading model " + model);
        const std::string problem = fmt::format(
            "404 Client Error. (Request ID: Root=1-{}-{})\n\nRepository Not Found for url: "
            "https://huggingface.co/api/models/{}/revision/main.\nPlease make sure you "
            "specified the correct `repo_id` and `repo_type`.",
            random_hex(8), random_hex(24), model);
        py_log("ERROR", problem.substr(0, problem.find('\n')));
        co_return co_await mlx_answer(x, 404, "application/json", py_json(object_with("error", problem)));
    }

    const Generation g(prompt_words(body), token_limit(body).value_or(settings.max_tokens.value_or(kMlxMaxTokens)));
    if (stream_requested(body)) co_return co_await MlxStream(x, body, g, model).run();
    for (const auto& [done, total] : progress_steps(g.prompt))
        py_log("INFO", fmt::format("Prompt processing progress: {}/{}", done, total));
    co_await mlx_complete(x, body, g, model);
}

std::string hub_cache() {
    if (const char* cache = env_text("HF_HUB_CACHE")) return cache;
    if (const char* home = env_text("HF_HOME")) return std::string(home) + "/hub";
    if (const char* xdg = env_text("XDG_CACHE_HOME")) return std::string(xdg) + "/huggingface/hub";
    const char* home = env_text("HOME");
    return std::string(home ? home : "") + "/.cache/huggingface/hub";
}

// The cached models whose main snapshot has config.json, model.safetensors.index.json and
// tokenizer_config.json: a model in one safetensors file is left out, even the one served.
std::optional<json> cached_models() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path hub = hub_cache();
    if (!fs::is_directory(hub, ec)) return std::nullopt;
    std::vector<std::pair<std::string, std::int64_t>> found;
    for (const auto& entry : fs::directory_iterator(hub, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("models--")) continue;
        std::ifstream ref(entry.path() / "refs" / "main");
        std::string commit;
        if (!(ref >> commit)) continue;
        const fs::path snapshot = entry.path() / "snapshots" / commit;
        if (!fs::exists(snapshot / "config.json", ec) || !fs::exists(snapshot / "model.safetensors.index.json", ec) ||
            !fs::exists(snapshot / "tokenizer_config.json", ec))
            continue;
        std::string id;
        for (std::size_t i = 8; i < name.size(); ++i) {
            if (name.compare(i, 2, "--") == 0) id += '/', ++i;
            else id += name[i];
        }
        struct stat st{};
        found.emplace_back(std::move(id),
                           ::stat(snapshot.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0);
    }
    if (fs::is_directory(settings.model, ec))
        found.emplace_back(settings.model, static_cast<std::int64_t>(std::time(nullptr)));
    std::sort(found.begin(), found.end());
    json data = json::array();
    for (const auto& [id, created] : found) data.push_back(json{{"id", id}, {"object", "model"}, {"created", created}});
    return json{{"object", "list"}, {"data", std::move(data)}};
}

asio::awaitable<void> mlx_route(const MlxExchange& x) {
    const std::string_view target = x.req.target();  // http.server matches the whole target, query and all
    const auto method = x.req.method();
    if (method == http::verb::post && target == "/v1/chat/completions") co_return co_await mlx_chat(x);
    say(fmt::format("{} {}", std::string_view(x.req.method_string()), target));
    if (method == http::verb::post) co_return co_await mlx_answer(x, 404, "application/json", "Not Found");
    if (method != http::verb::get) {
        // send_error: the only answer in HTML, with a length and a Connection header.
        const std::string quoted = fmt::format("'{}'", std::string_view(x.req.method_string()));
        const std::string body = fmt::format(
            "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
            "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
            "        <p>Error code: 501</p>\n        <p>Message: Unsupported method (&#x27;{}&#x27;).</p>\n"
            "        <p>Error code explanation: 501 - Server does not support this operation.</p>\n    </body>\n</html>\n",
            std::string_view(x.req.method_string()));
        const std::string when = format_time(std::time(nullptr), "%d/%b/%Y %H:%M:%S", false);
        err(fmt::format(
            "127.0.0.1 - - [{0}] code 501, message Unsupported method ({1})\n127.0.0.1 - - [{0}] \"{2}\" 501 -\n", when,
            quoted, x.request_line));
        const std::string out = fmt::format(
            "HTTP/1.0 501 Unsupported method ({})\r\nServer: {}\r\nDate: {}\r\nConnection: close\r\n"
            "Content-Type: text/html;charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
            quoted, kPythonServer, http_date(), body.size(), body);
        co_await asio::async_write(x.socket, asio::buffer(out), kTuple);
        co_return;
    }
    if (target == "/health" && !settings.no_health) {
        if (healthy()) co_return co_await mlx_answer(x, 200, "application/json", R"({"status": "ok"})");
        co_return co_await mlx_answer(x, 503, "application/json", R"({"status": "unhealthy"})");
    }
    if (target == "/v1/models") {
        // The head goes out before the cache is looked at: no cache, no body.
        const auto models = cached_models();
        const std::string body = models ? py_json(*models) : std::string();
        co_await mlx_answer(x, 200, "application/json", body);
        if (!models) {
            handler_traceback(
                x,
                mlx_frame(1614, "do_GET", "self.handle_models_request()") +
                    mlx_frame(1640, "handle_models_request", "hf_cache_info = scan_cache_dir()"),
                fmt::format("huggingface_hub.errors.CacheNotFound: Cache directory not found: {}. Please use "
                            "`cache_dir` argument or set `HF_HUB_CACHE` environment variable.",
                            hub_cache()));
        }
        co_return;
    }
    co_await mlx_answer(x, 404, "application/json", "Not Found");
}

// One request per connection, closed after the answer (HTTP/1.0).
asio::awaitable<void> mlx_session(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple); !ec) {
        const Request req = parser.release();
        beast::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        const MlxExchange x{socket, req, fmt::format("('127.0.0.1', {})", peer.port()),
                            fmt::format("{} {} HTTP/{}.{}", std::string_view(req.method_string()),
                                        std::string_view(req.target()), req.version() / 10, req.version() % 10)};
        co_await mlx_route(x);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// The model loads beside the HTTP server; a load that fails kills the generation thread only.
asio::awaitable<void> mlx_load(asio::io_context& io) {
    err("\rFetching 7 files:   0%|          | 0/7 [00:00<?, ?it/s]"
        "\rFetching 7 files: 100%|\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"
        "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88| 7/7 [00:00<00:00, 61680.94it/s]\n");
    if (!settings.load_fail) co_return;
    asio::steady_timer timer(io, settings.startup);
    co_await timer.async_wait(kTuple);
    err(
        fmt::format("Exception in thread Thread-1 (_generate):\nTraceback (most recent call last):\n"
                    "  File \"{0}/threading.py\", line 1075, in _bootstrap_inner\n    self.run()\n"
                    "  File \"{0}/threading.py\", line 1012, in run\n    self._target(*self._args, **self._kwargs)\n"
                    "{1}{2}{3}"
                    "ValueError: Model type qwen3_5 not supported.\n",
                    kPythonLib, mlx_frame(631, "_generate", "self.model_provider.load_default()"),
                    mlx_frame(364, "load_default", "self._load(self.cli_args.model)"),
                    mlx_frame(330, "_load", "model, tokenizer = load(")));
}

// ---- vllm-mlx: vllm-mlx 0.4.1 on uvicorn and h11 ---------------------------------------------

struct VllmSession {
    tcp::socket* socket;
    bool busy = false;  // between reading a request and the end of its answer
};

// SimpleEngine's place in line, for VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION=wait.
struct EngineWaiter {
    asio::steady_timer timer;
    std::string id;
    bool granted = false;
};

struct {
    asio::io_context* io = nullptr;
    tcp::acceptor* acceptor = nullptr;
    std::list<VllmSession*> sessions;
    bool stopping = false;
    std::int64_t started = 0;
    std::string generating;  // SimpleEngine: the request it is busy with
    std::deque<EngineWaiter*> waiters;
} vllm;

// Without --continuous-batching one request generates at a time; the turn passes on to the
// longest waiter when it ends.
class EngineTurn {
public:
    explicit EngineTurn(std::string id) : id_(std::move(id)) {}
    EngineTurn(const EngineTurn&) = delete;
    EngineTurn& operator=(const EngineTurn&) = delete;
    ~EngineTurn() { release(); }

    bool try_take() {
        if (settings.continuous_batching) return true;
        if (!vllm.generating.empty()) return false;
        vllm.generating = id_;
        held_ = true;
        return true;
    }
    void granted() { held_ = true; }
    void release() {
        if (!held_) return;
        held_ = false;
        if (vllm.waiters.empty()) {
            vllm.generating.clear();
            return;
        }
        EngineWaiter* next = vllm.waiters.front();
        vllm.waiters.pop_front();
        vllm.generating = next->id;
        next->granted = true;
        next->timer.cancel();
    }
    std::string busy_message() const {
        return fmt::format("SimpleEngine serialized route is busy; request_id={}; active={}; waiters={}; retry later",
                           id_, vllm.generating, vllm.waiters.size());
    }

private:
    std::string id_;
    bool held_ = false;
};

json busy_detail(const EngineTurn& turn) {
    return json{{"error", "text_generation_busy"}, {"message", turn.busy_message()}};
}

json json_invalid_detail(std::string_view raw) {
    const auto [pos, what] = python_json_fault(raw);
    return json::array({json{{"type", "json_invalid"},
                             {"loc", json::array({"body", pos})},
                             {"msg", "JSON decode error"},
                             {"input", json::object()},
                             {"ctx", json{{"error", what}}}}});
}

json not_an_object_detail(const json& body) {
    return json::array({json{{"type", "model_attributes_type"},
                             {"loc", json::array({"body"})},
                             {"msg", "Input should be a valid dictionary or object to extract fields from"},
                             {"input", body}}});
}

json vllm_health() {
    return json{{"status", "healthy"},
                {"model_loaded", true},
                {"model_name", settings.model},
                {"available_models", json::array({settings.model})},
                {"model_type", "llm"},
                {"engine_type", settings.continuous_batching ? "batched" : "simple"},
                {"mcp", nullptr}};
}

json vllm_models(std::int64_t created) {
    return json{{"object", "list"},
                {"data",
                 json::array({json{
                     {"id", settings.model}, {"object", "model"}, {"created", created}, {"owned_by", "vllm-mlx"}}})}};
}

struct VllmExchange {
    tcp::socket& socket;
    const Request& req;
    unsigned short client_port;
    bool keep_alive;  // HTTP/1.1 without "Connection: close", and no shutdown under way
};

// uvicorn's head: date and server first; h11 adds the framing and Connection headers last. The
// access line goes out with it.
std::string vllm_head(const VllmExchange& x, unsigned status, std::string_view headers, bool stream) {
    say(fmt::format("INFO:     127.0.0.1:{} - \"{} {} HTTP/{}.{}\" {} {}", x.client_port,
                    std::string_view(x.req.method_string()), std::string_view(x.req.target()), x.req.version() / 10,
                    x.req.version() % 10, status, reason_phrase(status)));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\ndate: {}\r\nserver: uvicorn\r\n{}", status, reason_phrase(status),
                                   http_date(), headers);
    if (stream && x.req.version() >= 11) head += "Transfer-Encoding: chunked\r\n";
    if (!x.keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

asio::awaitable<bool> vllm_answer(const VllmExchange& x, unsigned status, std::string_view type, std::string_view body,
                                  std::string_view allow = {}) {
    std::string out = vllm_head(x, status,
                                fmt::format("{}content-length: {}\r\ncontent-type: {}\r\n",
                                            allow.empty() ? "" : fmt::format("allow: {}\r\n", allow), body.size(),
                                            type),
                                false);
    out += body;
    auto [ec, n] = co_await asio::async_write(x.socket, asio::buffer(out), kTuple);
    co_return !ec && x.keep_alive;
}

asio::awaitable<bool> vllm_json(const VllmExchange& x, unsigned status, const json& body, std::string_view allow = {}) {
    co_return co_await vllm_answer(x, status, "application/json", compact_json(body), allow);
}

void vllm_log(std::string_view message) { err(fmt::format("INFO:vllm_mlx.server:{}\n", message)); }

json vllm_usage(const Generation& g) {
    return json{{"prompt_tokens", g.prompt},
                {"completion_tokens", g.completion()},
                {"total_tokens", g.prompt + g.completion()}};
}

json vllm_tool_call(const ToolCall& call, bool with_index) {
    json out;
    if (with_index) out["index"] = 0;
    out["id"] = call.id;
    out["type"] = "function";
    out["function"] = json{{"name", call.name}, {"arguments", call.arguments}};
    return out;
}

// The request model's complaints, in its field order, as FastAPI lists them.
json vllm_field_errors(const json& body) {
    json errors = json::array();
    auto add = [&](std::string_view type, const char* field, std::string_view msg, const json& input,
                   json ctx = nullptr) {
        json e{{"type", type}, {"loc", json::array({"body", field})}, {"msg", msg}, {"input", input}};
        if (!ctx.is_null()) e["ctx"] = std::move(ctx);
        errors.push_back(std::move(e));
    };
    const json* model = member(body, "model");
    if (!model) add("missing", "model", "Field required", body);
    else if (!model->is_string()) add("string_type", "model", "Input should be a valid string", *model);
    const json* messages = member(body, "messages");
    if (!messages) add("missing", "messages", "Field required", body);
    else if (!messages->is_array()) add("list_type", "messages", "Input should be a valid list", *messages);
    if (const json* n = member(body, "max_tokens"); n && !n->is_null()) {
        if (!n->is_number_integer()) add("int_type", "max_tokens", "Input should be a valid integer", *n);
        else if (!token_limit(body) || *token_limit(body) == 0)
            add("greater_than", "max_tokens", "Input should be greater than 0", *n, json{{"gt", 0}});
    }
    return errors;
}

class VllmStream {
public:
    VllmStream(const VllmExchange& x, const json& body, const Generation& g)
        : x_(x), body_(body), g_(g), sink_(x.socket, x.req.version() >= 11), timer_(x.socket.get_executor()) {}

    asio::awaitable<bool> run() {
        const std::string head = vllm_head(x_, 200, "content-type: text/event-stream; charset=utf-8\r\n", true);
        if (auto [ec, n] = co_await asio::async_write(x_.socket, asio::buffer(head), kTuple); ec) co_return false;
        if (die_after_ == 0) die_now(0);
        const auto began = Clock::now();
        // The role goes out before the engine is asked for anything.
        if (!co_await emit(chunk(role_delta(), nullptr, nullptr))) co_return false;
        // An error inside the generator is logged, and the stream still ends in [DONE], properly
        // framed. (It is handled here rather than in a coroutine of its own: GCC 12 never starts
        // that one.)
        std::string failure;
        EngineTurn turn(id_);
        if (!turn.try_take()) {
            if (!settings.wait_admission) {
                failure = fmt::format("EngineBusy('{}')", turn.busy_message());
            } else {
                EngineWaiter waiter{asio::steady_timer(x_.socket.get_executor()), id_};
                vllm.waiters.push_back(&waiter);
                if (!co_await wait_for_turn(waiter)) {
                    std::erase(vllm.waiters, &waiter);
                    co_return false;
                }
                turn.granted();
            }
        }
        for (std::uint64_t k = 0; k < g_.tokens && failure.empty(); ++k) {
            if (!co_await pause(settings.delay)) co_return false;
            if (error_due()) {
                failure = kError;
                break;
            }
            const bool cut = g_.length && k + 1 == g_.tokens;  // max_tokens reached: this token ends the answer
            if (g_.in_tool_call(k) && !cut) continue;
            json delta = json::object();
            if (!g_.in_tool_call(k)) delta[g_.thinking(k) ? "reasoning_content" : "content"] = Generation::text(k);
            const std::string event = cut ? chunk(std::move(delta), "length", vllm_usage(g_))
                                          : chunk(std::move(delta), nullptr, nullptr);
            if (!co_await emit(event)) co_return false;
            ++tokens_sent_;
        }
        if (failure.empty() && !g_.length) {
            if (!co_await pause(settings.delay)) co_return false;  // the EOS token
            if (error_due()) {
                failure = kError;
            } else {
                json delta = g_.calls_tool()
                                 ? json{{"tool_calls", json::array({vllm_tool_call(ToolCall(body_), true)})}}
                                 : json::object();
                const std::string event = chunk(std::move(delta), g_.finish(), vllm_usage(g_));
                if (!co_await emit(event)) co_return false;
            }
        }
        turn.release();
        if (!failure.empty()) {
            err(fmt::format("ERROR:vllm_mlx.server:Streaming error, ensuring terminal frame: {}\n", failure));
        } else if (const json* options = member(body_, "stream_options")) {
            if (const json* include = member(*options, "include_usage"); include && truthy(*include)) {
                const json usage{{"id", id_},
                                 {"object", "chat.completion.chunk"},
                                 {"created", std::time(nullptr)},
                                 {"model", settings.model},
                                 {"choices", json::array()},
                                 {"usage", vllm_usage(g_)}};
                if (!co_await emit("data: " + compact_json(usage) + "\n\n")) co_return false;
            }
        }
        if (!co_await emit("data: [DONE]\n\n")) co_return false;
        if (!co_await sink_.finish()) co_return false;
        if (failure.empty()) {
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            vllm_log(fmt::format("Chat completion (stream): {} tokens in {:.2f}s ({:.1f} tok/s)", g_.completion(),
                                 seconds, seconds > 0 ? static_cast<double>(g_.completion()) / seconds : 0.0));
        }
        co_return x_.keep_alive;
    }

private:
    static constexpr std::string_view kError =
        "RuntimeError('[metal::malloc] Attempting to allocate 137438953472 bytes "
        "which is greater than the maximum allowed buffer size of 77309411328 bytes.')";

    std::string chunk(json delta, json finish, json usage) const {
        const json c{{"id", id_},
                     {"object", "chat.completion.chunk"},
                     {"created", std::time(nullptr)},
                     {"model", settings.model},
                     {"choices",
                      json::array(
                          {json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})},
                     {"usage", std::move(usage)}};
        return "data: " + compact_json(c) + "\n\n";
    }
    // (Events are built into locals before they are awaited: GCC 12 destroys the temporaries of a
    // conditional expression twice when it holds a co_await.)

    asio::awaitable<bool> emit(std::string_view event) {
        const bool last = sent_ + 1 == die_after_;
        if (!co_await sink_.send(event, last)) co_return false;
        if (++sent_; last) die_now(sent_);
        co_return true;
    }

    bool error_due() const { return settings.stream_error_after && tokens_sent_ == *settings.stream_error_after; }

    asio::awaitable<bool> heartbeat() { co_return co_await sink_.send(": heartbeat\n\n"); }

    // Waits, sending ": heartbeat" whenever nothing has been sent for the heartbeat interval.
    asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
        if (duration.count() == 0) co_return true;
        const auto deadline = Clock::now() + duration;
        while (true) {
            const auto beat = sink_.last_write() + settings.heartbeat;
            timer_.expires_at(std::min(deadline, beat));
            co_await timer_.async_wait(kTuple);
            const auto now = Clock::now();
            if (now >= deadline) co_return true;
            if (now < beat) continue;
            if (!co_await heartbeat()) co_return false;
        }
    }

    asio::awaitable<bool> wait_for_turn(EngineWaiter& waiter) {
        while (!waiter.granted) {
            const auto beat = sink_.last_write() + settings.heartbeat;
            waiter.timer.expires_at(beat);
            co_await waiter.timer.async_wait(kTuple);
            if (waiter.granted) break;
            if (Clock::now() < beat) continue;
            if (!co_await heartbeat()) co_return false;
        }
        co_return true;
    }

    const VllmExchange& x_;
    const json& body_;
    const Generation& g_;
    Sink sink_;
    asio::steady_timer timer_;
    std::string id_ = "chatcmpl-" + random_hex(8);
    std::uint64_t sent_ = 0;         // data events
    std::uint64_t tokens_sent_ = 0;  // chunks that carry a token
    std::uint64_t die_after_ = settings.die_after.value_or(UINT64_MAX);
};

asio::awaitable<bool> vllm_complete(const VllmExchange& x, const json& body, const Generation& g) {
    const std::string id = "chatcmpl-" + random_hex(8);
    const auto began = Clock::now();
    EngineTurn turn(id);
    if (!turn.try_take()) {
        if (!settings.wait_admission) {
            co_return co_await vllm_json(x, 503, object_with("detail", busy_detail(turn)));
        }
        EngineWaiter waiter{asio::steady_timer(x.socket.get_executor(), Clock::time_point::max()), id};
        vllm.waiters.push_back(&waiter);
        while (!waiter.granted) co_await waiter.timer.async_wait(kTuple);
        turn.granted();
    }
    co_await sleep_for(x.socket, settings.delay * g.completion());
    if (settings.stream_error_after && *settings.stream_error_after < g.completion()) {
        err("ERROR:    Exception in ASGI application\nTraceback (most recent call last):\n"
            "  File \"/opt/homebrew/lib/python3.12/site-packages/vllm_mlx/server.py\", line 5241, in create_chat_completion\n"
            "    output = await engine.chat(messages=messages, **chat_kwargs)\n"
            "RuntimeError: [metal::malloc] Attempting to allocate 137438953472 bytes which is greater than the maximum "
            "allowed buffer size of 77309411328 bytes.\n");
        const VllmExchange closing{x.socket, x.req, x.client_port, false};
        co_await vllm_answer(closing, 500, "text/plain; charset=utf-8", "Internal Server Error");
        co_return false;
    }
    turn.release();
    const std::string answer = g.answer();
    json message{{"role", "assistant"}, {"content", answer.empty() ? json(nullptr) : json(answer)}};
    if (const std::string thought = g.thought(); !thought.empty()) message["reasoning_content"] = thought;
    if (g.calls_tool()) message["tool_calls"] = json::array({vllm_tool_call(ToolCall(body), false)});
    const json result{
        {"id", id},
        {"object", "chat.completion"},
        {"created", std::time(nullptr)},
        {"model", settings.model},
        {"choices", json::array({json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", g.finish()}}})},
        {"usage", vllm_usage(g)},
        {"generation_metadata", nullptr}};
    vllm_log(fmt::format("Chat completion: {} tokens in {:.2f}s", g.completion(),
                         std::chrono::duration<double>(Clock::now() - began).count()));
    co_return co_await vllm_json(x, 200, result);
}

asio::awaitable<bool> vllm_chat(const VllmExchange& x) {
    const std::string& raw = x.req.body();
    log_request_body(raw);
    const json body = json::parse(raw, nullptr, false);
    const bool stream = stream_requested(body);
    say(fmt::format("POST {} stream={}", std::string_view(x.req.target()), stream));

    if (settings.error_status)
        co_return co_await vllm_answer(x, *settings.error_status, "text/plain; charset=utf-8", settings.error_body);
    if (body.is_discarded()) co_return co_await vllm_json(x, 422, object_with("detail", json_invalid_detail(raw)));
    if (!body.is_object()) {
        co_return co_await vllm_json(x, 422, object_with("detail", not_an_object_detail(body)));
    }
    if (json errors = vllm_field_errors(body); !errors.empty())
        co_return co_await vllm_json(x, 422, object_with("detail", std::move(errors)));
    if (const auto& model = body["model"].get_ref<const std::string&>(); model != settings.model) {
        const std::string detail = fmt::format("The model `{}` does not exist. Available model: `{}`", model,
                                               settings.model);
        co_return co_await vllm_json(x, 404, object_with("detail", detail));
    }
    const std::uint64_t limit = settings.max_tokens.value_or(32768);
    const std::uint64_t max_tokens = token_limit(body).value_or(limit);
    if (max_tokens > limit)
        co_return co_await vllm_json(x, 400,
                                     object_with("detail", fmt::format("max_tokens exceeds server limit ({})", limit)));

    vllm_log(fmt::format("[REQUEST] POST /v1/chat/completions stream={}", stream ? "True" : "False"));
    const Generation g(prompt_words(body), max_tokens);
    if (stream) co_return co_await VllmStream(x, body, g).run();
    co_return co_await vllm_complete(x, body, g);
}

asio::awaitable<bool> vllm_route(const VllmExchange& x) {
    const std::string_view target = x.req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = x.req.method() == http::verb::get || x.req.method() == http::verb::head;
    if (path == "/v1/chat/completions") {
        if (x.req.method() == http::verb::post) co_return co_await vllm_chat(x);
        say(fmt::format("{} {}", std::string_view(x.req.method_string()), target));
        co_return co_await vllm_json(x, 405, object_with("detail", "Method Not Allowed"), "POST");
    }
    say(fmt::format("{} {}", std::string_view(x.req.method_string()), target));
    if (path == "/health") {
        if (!get) co_return co_await vllm_json(x, 405, object_with("detail", "Method Not Allowed"), "GET, HEAD");
        if (!healthy()) co_return co_await vllm_json(x, 503, object_with("status", "unhealthy"));
        co_return co_await vllm_json(x, 200, vllm_health());
    }
    if (path == "/v1/models") {
        if (!get) co_return co_await vllm_json(x, 405, object_with("detail", "Method Not Allowed"), "GET, HEAD");
        co_return co_await vllm_json(x, 200, vllm_models(vllm.started));
    }
    co_return co_await vllm_json(x, 404, object_with("detail", "Not Found"));
}

void vllm_finish_if_idle() {
    if (!vllm.stopping || !vllm.sessions.empty()) return;
    err(
        fmt::format("INFO:     Waiting for application shutdown.\nINFO:     Application shutdown complete.\n"
                    "INFO:     Finished server process [{}]\n",
                    ::getpid()));
    vllm.io->stop();
}

// uvicorn's graceful stop: no new connections, idle ones closed, answers under way run to their end.
void vllm_stop() {
    if (vllm.stopping) return;
    vllm.stopping = true;
    err("INFO:     Shutting down\n");
    beast::error_code ignored;
    if (vllm.acceptor) vllm.acceptor->close(ignored);
    bool waiting = false;
    for (VllmSession* s : vllm.sessions) {
        if (s->busy) waiting = true;
        else s->socket->close(ignored);
    }
    if (waiting) err("INFO:     Waiting for connections to close. (CTRL+C to force quit)\n");
    vllm_finish_if_idle();
}

asio::awaitable<void> vllm_session(tcp::socket socket) {
    VllmSession self{&socket};
    vllm.sessions.push_back(&self);
    beast::error_code ignored;
    const unsigned short client_port = socket.remote_endpoint(ignored).port();
    beast::flat_buffer buffer;
    asio::steady_timer idle(socket.get_executor());
    bool answered = false;
    while (!vllm.stopping) {
        // After an answer, a connection with no new request for the keep-alive time is closed.
        if (answered) {
            idle.expires_after(settings.keepalive);
            idle.async_wait([&socket](const beast::error_code& ec) {
                beast::error_code e;
                if (!ec) socket.close(e);
            });
        }
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, kTuple);
        idle.cancel();
        if (hec) break;
        self.busy = true;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
            if (cec) break;
        }
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
        if (ec) break;
        const Request req = parser.release();
        const VllmExchange x{socket, req, client_port, req.version() >= 11 && req.keep_alive() && !vllm.stopping};
        const bool keep = co_await vllm_route(x);
        self.busy = false;
        answered = true;
        if (!keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    vllm.sessions.remove(&self);
    vllm_finish_if_idle();
}

asio::awaitable<void> serve(asio::io_context& io, int& exit_status) {
    if (const char* file = std::getenv("FAKE_LLM_STDERR_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
    }
    const Flavor flavor = settings.flavor;
    if (flavor == Flavor::mlx_lm) {
        say("Calling `python -m mlx_lm.server...` directly is deprecated. Use `mlx_lm.server...` or "
            "`python -m mlx_lm server ...` instead.");
    } else if (flavor == Flavor::vllm_mlx) {
        err(fmt::format("INFO:vllm_mlx.utils.download:Downloading model {} (attempt 1/3, timeout=300s)\n",
                        settings.model));
    }
    // mlx-lm listens while its model loads; the others only once it has.
    if (settings.startup.count() > 0 && flavor != Flavor::mlx_lm) {
        asio::steady_timer timer(io, settings.startup);
        co_await timer.async_wait(kTuple);
    }
    if (flavor == Flavor::vllm_mlx) {
        err(
            fmt::format("INFO:     Started server process [{}]\nINFO:     Waiting for application startup.\n"
                        "INFO:     Application startup complete.\n",
                        ::getpid()));
    }
    tcp::acceptor acceptor(io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), settings.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %s\n", kProgram.data(), unsigned(settings.port),
                     e.what());
        exit_status = 1;
        io.stop();
        co_return;
    }
    const unsigned short port = acceptor.local_endpoint().port();
    if (flavor == Flavor::mlx_lm) {
        err(
            fmt::format("{}/server.py:1692: UserWarning: mlx_lm.server is not recommended for production as it only "
                        "implements basic security checks.\n  warnings.warn(\n",
                        kMlxLm));
        py_log("INFO", fmt::format("Starting httpd at 127.0.0.1 on port {}...", port));
        mlx_ready_at = Clock::now() + settings.startup;
        asio::co_spawn(io, mlx_load(io), asio::detached);
    } else if (flavor == Flavor::vllm_mlx) {
        err(fmt::format("INFO:     Uvicorn running on http://127.0.0.1:{} (Press CTRL+C to quit)\n", port));
        vllm.acceptor = &acceptor;
        vllm.started = std::time(nullptr);
    }
    say(fmt::format("{} listening on 127.0.0.1:{} (model {})", kProgram, port, settings.model));
    asio::steady_timer backoff(io);
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec == asio::error::operation_aborted || vllm.stopping) {
            vllm.acceptor = nullptr;
            co_return;
        }
        if (ec) {  // typically out of file descriptors: let some connections end
            backoff.expires_after(std::chrono::milliseconds(20));
            co_await backoff.async_wait(kTuple);
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        switch (flavor) {
            case Flavor::fake: asio::co_spawn(io, session(std::move(socket)), asio::detached); break;
            case Flavor::mlx_lm: asio::co_spawn(io, mlx_session(std::move(socket)), asio::detached); break;
            case Flavor::vllm_mlx: asio::co_spawn(io, vllm_session(std::move(socket)), asio::detached); break;
        }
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
    vllm.io = &io;
    asio::signal_set signals(io, SIGINT);
    if (settings.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
    else if (settings.flavor == Flavor::mlx_lm) std::signal(SIGTERM, SIG_DFL);  // Python handles SIGINT only
    else signals.add(SIGTERM);
    std::function<void(const beast::error_code&, int)> on_signal = [&](const beast::error_code& ec, int signal) {
        if (ec) return;
        say(fmt::format("{}: stopping on {}", kProgram, signal == SIGINT ? "SIGINT" : "SIGTERM"));
        // uvicorn lets answers under way finish; a second signal ends it at once.
        if (settings.flavor == Flavor::vllm_mlx && !vllm.stopping && vllm.acceptor) {
            vllm_stop();
            signals.async_wait(on_signal);
            return;
        }
        io.stop();
    };
    signals.async_wait(on_signal);
    int exit_status = 0;
    asio::co_spawn(io, serve(io, exit_status), asio::detached);
    io.run();
    return exit_status;
}
