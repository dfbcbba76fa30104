#include "backend/state_file.h"

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tolvi::backend {
namespace {

constexpr log::Target kLog{"tolvi_provider::backend"};
constexpr auto kStopGrace = std::chrono::seconds(10);

struct Recorded {
    pid_t pid = 0;
    platform::ProcessIdentity identity;
};

// "pid=N", "started=N", "program=NAME", one a line.
std::optional<Recorded> parse(const std::string& text) {
    Recorded r;
    bool has_pid = false, has_started = false, has_program = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "pid") {
            const auto v = text::parse_u64(value);
            if (!v || *v < 2 || *v > 0x7fffffff) return std::nullopt;
            r.pid = static_cast<pid_t>(*v);
            has_pid = true;
        } else if (key == "started") {
            const auto v = text::parse_u64(value);
            if (!v) return std::nullopt;
            r.identity.started = *v;
            has_started = true;
        } else if (key == "program") {
            if (value.empty()) return std::nullopt;
            r.identity.program = std::string(value);
            has_program = true;
        } else {
            return std::nullopt;
        }
    }
    if (!has_pid || !has_started || !has_program) return std::nullopt;
    return r;
}

void remove_file(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// Signals the recorded process, and its group when it leads one, only while it is still the
// process that was recorded.
bool signal_if_same(const Recorded& r, int sig) {
    if (platform::process_identity(r.pid) != r.identity) return false;
    ::kill(::getpgid(r.pid) == r.pid ? -r.pid : r.pid, sig);
    return true;
}

boost::asio::awaitable<bool> gone_within(const Recorded& r, std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (platform::process_identity(r.pid) == r.identity) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace

std::filesystem::path default_state_file() {
    const auto home = platform::home_dir();
    return (home ? *home : std::filesystem::path()) / ".tolvi" / "backend.state";
}

void record_server(const std::filesystem::path& file, pid_t pid) {
    const auto identity = platform::process_identity(pid);
    if (!identity) return;  // it has already ended: nothing to find later
    (void)platform::create_private_directory(file.parent_path());
    const auto text = fmt::format("pid={}\nstarted={}\nprogram={}\n", pid, identity->started, identity->program);
    if (auto written = platform::write_own_file(file, text); !written) {
        kLog.warn("Could not record the inference server in {}: {}", file.string(), written.error().message());
    }
}

void forget_server(const std::filesystem::path& file) { remove_file(file); }

boost::asio::awaitable<void> stop_leftover_server(const std::filesystem::path& file) {
    if (!platform::exists(file)) co_return;
    auto text = platform::read_file(file);
    const auto recorded = text ? parse(*text) : std::nullopt;
    if (!recorded) {
        kLog.warn("Ignoring an unreadable backend state file {}", file.string());
        remove_file(file);
        co_return;
    }
    if (!signal_if_same(*recorded, SIGTERM)) {
        kLog.info("The inference server recorded in {} (pid {}) is no longer running", file.string(), recorded->pid);
        remove_file(file);
        co_return;
    }
    kLog.warn("Stopping the inference server a previous run left behind ({}, pid {})", recorded->identity.program,
              recorded->pid);
    bool gone = co_await gone_within(*recorded, kStopGrace);
    if (!gone) {
        signal_if_same(*recorded, SIGKILL);
        gone = co_await gone_within(*recorded, std::chrono::seconds(5));
    }
    if (gone) {
        kLog.info("The left-behind inference server has stopped");
    } else {
        kLog.error("The left-behind inference server (pid {}) did not stop", recorded->pid);
    }
    remove_file(file);
}

}  // namespace tolvi::backend
