#include "backend/backend.h"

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

#include "backend/state_file.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http_client.h"
#include "runtime/blocking.h"

namespace tolvi::backend {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"tolvi_provider::backend"};
constexpr log::Target kServerLog{"vllm_mlx"};
constexpr std::size_t kMaxLine = 1u << 20;

// The server's output, line by line, into the log. Reading never stops before the end of the
// stream: a server whose pipe closed would lose its later lines or die of SIGPIPE. Invalid bytes
// are replaced; a line longer than kMaxLine is logged cut at that length and the rest of it dropped.
asio::awaitable<void> forward_lines(asio::posix::stream_descriptor pipe, log::Level level) {
    auto emit_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        log::emit(kServerLog.name(), level, text::utf8_lossy(line));
    };
    std::string line;
    bool cut = false;  // the current line was already logged cut; the rest of it is dropped
    auto input = std::make_unique<char[]>(16384);
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(input.get(), 16384), asio::as_tuple(asio::use_awaitable));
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

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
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

asio::awaitable<bool> check_health(std::string base_url) {
    // One client for every probe: during start-up the server is asked several times a second.
    static const auto client = net::HttpClient::create({.timeout = std::chrono::seconds(5)});
    if (!client) co_return false;
    auto response = co_await client->get(base_url + "/health");
    co_return response && response->success();
}

bool port_in_use(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

bool binary_exists(const std::string& name) {
    auto out = platform::run("which", {name});
    return out && out->success();
}

void spawn_log_forwarder(const asio::any_io_executor& ex, int fd, std::string_view label,
                         std::shared_ptr<std::atomic<int>> open) {
    if (fd < 0) return;
    const log::Level level = label == "stdout" ? log::Level::Info : label == "stderr" ? log::Level::Warn : log::Level::Debug;
    if (open) open->fetch_add(1);
    asio::co_spawn(ex, forward_lines(asio::posix::stream_descriptor(ex, fd), level),
                   [open = std::move(open)](const std::exception_ptr&) {
                       if (open) open->fetch_sub(1);
                   });
}

Status ChildBackend::launch(const std::string& program, const std::vector<std::string>& args, bool forward_output,
                            const asio::any_io_executor& ex) {
    // The server's own workers share its group, so stopping it stops them too.
    auto child = platform::ChildProcess::spawn(program, args, {.pipe_output = forward_output, .own_group = true});
    if (!child) return fail(std::move(child.error()));
    if (forward_output) {
        // Counted afresh for each server: forwarders a stop gave up on must not hold up the next.
        forwarding_ = std::make_shared<std::atomic<int>>(0);
        spawn_log_forwarder(ex, child->take_stdout(), "stdout", forwarding_);
        spawn_log_forwarder(ex, child->take_stderr(), "stderr", forwarding_);
    }
    child_ = std::move(*child);
    if (state_file_) record_server(*state_file_, child_->pid());
    return {};
}

std::string ChildBackend::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

asio::awaitable<bool> ChildBackend::health() { co_return co_await check_health(base_url()); }

std::optional<platform::ExitStatus> ChildBackend::exited() {
    if (!child_) return std::nullopt;
    return child_->try_wait();
}

asio::awaitable<void> ChildBackend::drain_output() {
    // A worker the server left behind may hold its pipes open: the wait is bounded.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && forwarding_->load() > 0; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Status> ChildBackend::stop() {
    if (!child_) co_return Status{};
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
    child.signal(SIGKILL);
    (void)co_await child.wait_for(std::chrono::seconds(5));
    co_await drain_output();
    kLog.info("{} stopped", n);
    co_return Status{};
}

VllmMlxBackend::VllmMlxBackend(std::string model, std::uint16_t port, bool continuous_batching)
    : ChildBackend(port), model_(std::move(model)), continuous_batching_(continuous_batching) {}

std::vector<std::string> VllmMlxBackend::args() const {
    std::vector<std::string> a{"serve", model_, "--port", std::to_string(port_)};
    if (continuous_batching_) a.push_back("--continuous-batching");
    return a;
}

asio::awaitable<Status> VllmMlxBackend::start() {
    if (running()) co_return fail("vllm-mlx backend is already running");
    const bool found = co_await runtime::run_blocking([] { return binary_exists("vllm-mlx"); });
    if (!found) co_return fail("vllm-mlx binary not found on PATH. Install it with: pip install vllm-mlx");
    const auto a = args();
    kLog.info("Starting vllm-mlx with args: {}", debug_list(a));
    if (auto launched = launch("vllm-mlx", a, true, co_await asio::this_coro::executor); !launched) {
        co_return fail(std::move(launched.error()).context("failed to spawn vllm-mlx process"));
    }
    kLog.info("vllm-mlx started on port {}", port_);
    co_return Status{};
}

MlxLmBackend::MlxLmBackend(std::string model, std::uint16_t port) : ChildBackend(port), model_(std::move(model)) {}

std::vector<std::string> MlxLmBackend::args() const {
    return {"-m", "mlx_lm.server", "--model", model_, "--port", std::to_string(port_)};
}

asio::awaitable<Status> MlxLmBackend::start() {
    if (running()) co_return fail("mlx-lm backend is already running");
    kLog.info("Starting mlx_lm.server as subprocess...");
    // This server writes to the agent's own output streams.
    if (auto launched = launch("python3", args(), false, co_await asio::this_coro::executor); !launched) {
        co_return fail(fmt::format("Failed to start mlx_lm.server: {}. Install with: pip3 install mlx-lm",
                                   launched.error().message()));
    }
    kLog.info("mlx_lm.server started on port {}", port_);
    co_return Status{};
}

}  // namespace tolvi::backend
