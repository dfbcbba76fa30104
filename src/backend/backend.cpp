#include "backend/backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/servers.h"
#include "backend/state_file.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/blocking.h"

namespace tolvi::backend {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"tolvi_provider::backend"};
// 1 MiB, or 1,048,576 bytes: the bound on what a server that never sends a line feed can make the
// forwarder hold.
constexpr std::size_t kMaxLine = 1u << 20;
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// The server's output, line by line, into the log. Reading never stops before the end of the
// stream: a server whose pipe closed would lose its later lines or die of SIGPIPE. Invalid bytes
// are replaced and control characters other than tabs escaped (an escape sequence would reach the
// operator's terminal); a line longer than kMaxLine is logged cut at that length and the rest of
// it dropped.
asio::awaitable<void> forward_lines(asio::posix::stream_descriptor pipe, std::string_view label,
                                    std::string_view target) {
    auto emit_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const log::Level level = label == "stdout" || label == "stderr" ? server_line_level(line, label)
                                                                        : log::Level::Debug;
        // Tabs indent a server's own output (tracebacks, tables) and are kept as they are.
        const std::string decoded = text::utf8_lossy(line);
        std::string shown;
        shown.reserve(decoded.size());
        for (std::size_t at = 0;;) {
            const auto tab = decoded.find('\t', at);
            shown += text::printable(std::string_view(decoded).substr(at, tab - at));
            if (tab == std::string::npos) break;
            shown += '\t';
            at = tab + 1;
        }
        log::emit(target, level, shown);
    };
    std::string line;
    bool cut = false;  // the current line was already logged cut; the rest of it is dropped
    auto input = std::make_unique<char[]>(16384);
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(input.get(), 16384),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // At the end of the stream a last line without a line feed still counts.
            if (!line.empty() && !cut) emit_line(line);
            co_return;
        }
        std::string_view bytes(input.get(), n);
        while (!bytes.empty()) {
            const auto nl = bytes.find('\n');
            const auto piece = bytes.substr(0, nl);
            if (!cut) {
                line.append(piece.substr(0, kMaxLine - line.size()));
                if (nl == std::string_view::npos && line.size() >= kMaxLine) {
                    emit_line(line);
                    line.clear();
                    cut = true;
                }
            }
            if (nl == std::string_view::npos) break;
            if (!cut) emit_line(line);
            line.clear();
            cut = false;
            bytes.remove_prefix(nl + 1);
        }
    }
}

}  // namespace

// Formats a list for the log with quotes and escapes, so that an argument containing spaces,
// quotes or line feeds stays unambiguous. The items a"b and c give ["a\"b", "c"], and no items
// give [].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Unsigned, so bytes of 0x80 and above do not compare as negative and UTF-8 text passes
        // through unchanged.
        for (unsigned char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    return out + "]";
}

// Returns whatever status the server answers, 404 included, so a caller can tell a server without
// /health from one that does not answer, which gives an empty result. The URL is taken by value
// because the coroutine needs it after it may have been suspended.
asio::awaitable<std::optional<unsigned>> health_status(std::string base_url) {
    // One client for every probe: during start-up the server is asked several times a second.
    static const auto client = net::HttpClient::create({.timeout = kProbeTimeout});
    if (!client) co_return std::nullopt;
    auto response = co_await client->get(base_url + "/health");
    if (!response) co_return std::nullopt;
    co_return response->status();
}

asio::awaitable<bool> check_health(std::string base_url) {
    const auto status = co_await health_status(std::move(base_url));
    co_return status && *status >= 200 && *status < 300;
}

// Sends a one-token chat request and sorts the result by whether another try could help. No
// response, or a body that could not be read, gives Retry; an answer with an error status, or a
// client that could not be created, gives Failed.
asio::awaitable<WarmUp> warm_up(std::string base_url, std::string model,
                                std::chrono::steady_clock::time_point deadline) {
    // The limit is the load time left, so each warm-up gets a client of its own.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    // A deadline already past gives a negative duration: 200 ms late is -200, which is raised to 1
    // ms so the client always gets a positive timeout.
    auto client = net::HttpClient::create({.timeout = std::max(left, std::chrono::milliseconds(1))});
    if (!client) co_return WarmUp{WarmUp::Outcome::Failed, client.error().message()};
    net::Request request;
    request.method = "POST";
    request.url = base_url + "/v1/chat/completions";
    request.headers.emplace_back("Content-Type", "application/json");
    const nlohmann::ordered_json body{{"model", std::move(model)},
                                      {"messages",
                                       nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hi"}}})},
                                      {"max_tokens", 1},
                                      {"stream", false}};
    request.body = body.dump();
    auto response = co_await client->send(std::move(request));
    if (!response) co_return WarmUp{WarmUp::Outcome::Retry, response.error().message()};
    // The body is read before the status is judged, as an error answer's text goes into the
    // detail. The limit is 16 MiB.
    auto text = co_await response->read_all(16u << 20);
    if (!text) co_return WarmUp{WarmUp::Outcome::Retry, text.error().message()};
    if (!response->success()) {
        std::string detail = response->status_text();
        // Cut first, repaired after: 300 bytes may end in the middle of a UTF-8 character, and the
        // repair replaces the broken tail. A blank body leaves the status text alone.
        const std::string shown(text::trim(text::utf8_lossy(std::string_view(*text).substr(0, 300))));
        if (!shown.empty()) detail += ": " + shown;
        co_return WarmUp{WarmUp::Outcome::Failed, std::move(detail)};
    }
    co_return WarmUp{WarmUp::Outcome::Ready, {}};
}

std::string no_health_endpoint(std::string_view server) {
    return fmt::format(
        "the inference server ({}) answers /health with 404 Not Found, so it cannot be watched: "
        "mlx_lm.server has /health from mlx-lm 0.24.1 on (0.29 or newer recommended). Upgrade it with: {}",
        server, upgrade_command(kMlxLm));
}

// Takes the level from the line itself where a known log format shows it, trying the prefix form
// for all names before the dashed form. Other lines go by stream: Info for stdout, Warn for the
// rest.
log::Level server_line_level(std::string_view line, std::string_view label) {
    struct Name {
        std::string_view text;
        log::Level level;
    };
    static constexpr Name kLevels[] = {
        {"INFO", log::Level::Info},      {"WARNING", log::Level::Warn}, {"ERROR", log::Level::Error},
        {"CRITICAL", log::Level::Error}, {"DEBUG", log::Level::Debug},
    };
    for (const auto& [name, level] : kLevels) {
        // "INFO:     Started server process" (uvicorn), "INFO:vllm_mlx.server:..." (logging's default)
        if (line.starts_with(name) && line.substr(name.size()).starts_with(':')) return level;
    }
    for (const auto& [name, level] : kLevels) {
        // "2026-08-22 10:00:00,123 - INFO - Starting httpd..." (mlx_lm.server's format)
        const auto at = line.find(name);
        // The test at >= 3 must come first, or at - 3 would wrap and substr would throw. In the
        // example above INFO starts at 26, so positions 23 to 25 must hold " - ".
        if (at != std::string_view::npos && at >= 3 && line.substr(at - 3, 3) == " - " &&
            line.substr(at + name.size()).starts_with(" - ")) {
            return level;
        }
    }
    return label == "stdout" ? log::Level::Info : log::Level::Warn;
}

bool port_in_use(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// Hands fd to a detached coroutine that closes it when done; a negative fd is ignored. The two
// string views are kept, not copied, so their text must outlive the coroutine. A null counter
// means nobody waits for this forwarder.
void spawn_log_forwarder(const asio::any_io_executor& ex, int fd, std::string_view label,
                         std::shared_ptr<std::atomic<int>> open, std::string_view target) {
    if (fd < 0) return;
    // Counted before the coroutine is spawned, so drain_output cannot see zero while a forwarder
    // has yet to run. The completion handler takes it off again even if the coroutine ended with
    // an exception.
    if (open) open->fetch_add(1);
    asio::co_spawn(ex, forward_lines(asio::posix::stream_descriptor(ex, fd), label, target),
                   [open = std::move(open)](const std::exception_ptr&) {
                       if (open) open->fetch_sub(1);
                   });
}

// Callers check running() first, since a successful launch replaces child_. When the spawn fails,
// child_ and the forwarding counter are left as they were.
Status ChildBackend::launch(const std::string& program, const std::vector<std::string>& args, platform::EnvChanges env,
                            std::string_view log_target, const asio::any_io_executor& ex) {
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // The server's own workers share its group, so stopping it stops them too.
    auto child = platform::ChildProcess::spawn(program, args,
                                               {.pipe_output = true, .own_group = true, .env = std::move(env)});
    if (!child) return fail(std::move(child.error()));
    // Counted afresh for each server: forwarders a stop gave up on must not hold up the next.
    forwarding_ = std::make_shared<std::atomic<int>>(0);
    // The pipes are taken out of the child before it is moved into child_; from here the
    // forwarders own them.
    spawn_log_forwarder(ex, child->take_stdout(), "stdout", forwarding_, log_target);
    spawn_log_forwarder(ex, child->take_stderr(), "stderr", forwarding_, log_target);
    child_ = std::move(*child);
    if (state_file_) record_server(*state_file_, child_->pid());
    return {};
}

std::string port_in_use_message(std::uint16_t port) {
    return fmt::format(
        "backend port {} is already in use by another program; stop it or choose another port with --backend-port",
        port);
}

Status ChildBackend::port_free() const {
    if (port_in_use(port_)) return fail(port_in_use_message(port_));
    return {};
}

std::optional<bool> ChildBackend::holds_port() const {
    if (!child_) return false;
    return platform::group_listens_on(child_->pid(), port_);
}

std::string ChildBackend::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

asio::awaitable<bool> ChildBackend::health() { co_return co_await check_health(base_url()); }

// An empty result means either that no child is held or that it has not ended yet.
std::optional<platform::ExitStatus> ChildBackend::exited() {
    if (!child_) return std::nullopt;
    return child_->try_wait();
}

asio::awaitable<void> ChildBackend::drain_output() {
    // A worker the server left behind may hold its pipes open: the wait is bounded.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // At most 100 waits of 10 ms, about one second, ending early once both forwarders are done.
    // The counter exists only after a launch, which stop ensures by returning first when there is
    // no child.
    for (int i = 0; i < 100 && forwarding_->load() > 0; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Ends the server in steps: SIGTERM, a wait of stop_grace_, then SIGKILL. With no child it
// succeeds at once, so calling it again does no harm.
asio::awaitable<Status> ChildBackend::stop() {
    if (!child_) co_return Status{};
    // The child is moved out and child_ cleared before the first co_await, so a second stop
    // running during the waits finds nothing to stop.
    platform::ChildProcess child = std::move(*child_);
    child_.reset();
    if (state_file_) forget_server(*state_file_, child.pid());
    const auto n = name();
    kLog.info("Stopping {}...", n);
    if (auto ended = child.try_wait()) {
        // It already ended on its own: its status is what there is to report.
        co_await drain_output();
        kLog.info("{} exited with status: {}", n, ended->describe());
        co_return Status{};
    }
    {
        child.signal(SIGTERM);
        if (auto status = co_await child.wait_for(stop_grace_)) {
            co_await drain_output();
            kLog.info("{} exited with status: {}", n, status->describe());
            co_return Status{};
        }
        kLog.warn("{} did not exit within {}s, sending SIGKILL", n,
                  std::chrono::duration_cast<std::chrono::seconds>(stop_grace_).count());
    }
    // SIGKILL cannot be caught or ignored, yet this wait is bounded too. Its result is dropped,
    // and stop reports success either way.
    child.signal(SIGKILL);
    (void)co_await child.wait_for(kKillWait);
    co_await drain_output();
    kLog.info("{} stopped", n);
    co_return Status{};
}

VllmMlxBackend::VllmMlxBackend(std::string model, std::uint16_t port, bool continuous_batching)
    : ChildBackend(std::move(model), port), continuous_batching_(continuous_batching) {}

// Both servers are told to listen on the loopback address only: older vllm-mlx (0.2.8 and before)
// listened on every interface, an inference server open to the network past the node.
std::vector<std::string> VllmMlxBackend::args() const {
    // For model M on port 8000 with batching on this gives: serve M --port 8000
    // --continuous-batching --host 127.0.0.1.
    std::vector<std::string> a{"serve", model_, "--port", std::to_string(port_)};
    if (continuous_batching_) a.push_back("--continuous-batching");
    a.insert(a.end(), {"--host", "127.0.0.1"});
    return a;
}

platform::EnvChanges VllmMlxBackend::env() const {
    // The variable is set just for the mode without continuous batching; otherwise the environment
    // gets no changes from here.
    if (continuous_batching_) return {};
    return {{"VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION", "wait"}};
}

asio::awaitable<Status> VllmMlxBackend::start() {
    if (running()) co_return fail(fmt::format("{} backend is already running", kVllmMlx.name));
    auto locate = [] { return platform::find_program(kVllmMlx.program).value_or(std::nullopt).has_value(); };
    const bool found = co_await runtime::run_blocking(locate);
    if (!found)
        co_return fail(fmt::format("{} binary not found on PATH. {}", kVllmMlx.program, install_hint(kVllmMlx)));
    if (auto free = port_free(); !free) co_return free;
    const auto a = args();
    kLog.info("Starting {} with args: {}", kVllmMlx.name, debug_list(a));
    const auto ex = co_await asio::this_coro::executor;
    if (auto launched = launch(std::string(kVllmMlx.program), a, env(), kVllmMlx.log_target, ex); !launched) {
        co_return fail(std::move(launched.error()).context(fmt::format("failed to spawn {} process", kVllmMlx.name)));
    }
    kLog.info("{} started on port {}", kVllmMlx.name, port_);
    co_return Status{};
}

MlxLmBackend::MlxLmBackend(std::string model, std::uint16_t port) : ChildBackend(std::move(model), port) {}

// The server is a Python module here, named to the program through -m, so the model goes in as an
// option rather than after a subcommand.
std::vector<std::string> MlxLmBackend::args() const {
    return {"-m", "mlx_lm.server", "--model", model_, "--port", std::to_string(port_), "--host", "127.0.0.1"};
}

asio::awaitable<Status> MlxLmBackend::start() {
    if (running()) co_return fail(fmt::format("{} backend is already running", kMlxLm.name));
    if (auto free = port_free(); !free) co_return free;
    kLog.info("Starting mlx_lm.server as subprocess...");
    const auto ex = co_await asio::this_coro::executor;
    if (auto launched = launch(std::string(kMlxLm.program), args(), {}, kMlxLm.log_target, ex); !launched) {
        co_return fail(
            fmt::format("Failed to start mlx_lm.server: {}. {}", launched.error().message(), install_hint(kMlxLm)));
    }
    kLog.info("mlx_lm.server started on port {}", port_);
    co_return Status{};
}

}  // namespace tolvi::backend
