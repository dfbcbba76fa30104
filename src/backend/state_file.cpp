#include "backend/state_file.h"

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The node that started it. Files from before it was recorded have none.
    pid_t owner = 0;
    platform::ProcessIdentity owner_identity;
};

std::optional<pid_t> parse_pid(std::string_view value) {
    const auto v = text::parse_u64(value);
    if (!v || *v < 2 || *v > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*v);
}

// One server: "pid=N", "started=N", "program=NAME", one a line; then the owner's "owner=N",
// "owner_started=N", "owner_program=NAME", all three or none.
std::optional<Recorded> parse(std::string_view text) {
    Recorded r;
    bool has_pid = false, has_started = false, has_program = false;
    int owner_fields = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "pid") {
            const auto v = parse_pid(value);
            if (!v) return std::nullopt;
            r.pid = *v;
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
        } else if (key == "owner") {
            const auto v = parse_pid(value);
            if (!v) return std::nullopt;
            r.owner = *v;
            ++owner_fields;
        } else if (key == "owner_started") {
            const auto v = text::parse_u64(value);
            if (!v) return std::nullopt;
            r.owner_identity.started = *v;
            ++owner_fields;
        } else if (key == "owner_program") {
            if (value.empty()) return std::nullopt;
            r.owner_identity.program = std::string(value);
            ++owner_fields;
        } else {
            return std::nullopt;
        }
    }
    if (!has_pid || !has_started || !has_program) return std::nullopt;
    if (owner_fields != 0 && owner_fields != 3) return std::nullopt;
    return r;
}

void remove_file(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// The whole file: one block per server, blocks apart by an empty line (nodes started beside each
// other each record theirs). Nothing if any block is unreadable.
std::optional<std::vector<Recorded>> parse_all(std::string_view text) {
    std::vector<Recorded> all;
    while (!text.empty()) {
        const auto end = text.find("\n\n");
        auto block = parse(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
        if (!block) return std::nullopt;
        all.push_back(std::move(*block));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
    return all;
}

// What the file holds; an empty list when it is missing, nothing when it cannot be read.
std::optional<std::vector<Recorded>> load(const std::filesystem::path& file) {
    if (!platform::exists(file)) return std::vector<Recorded>{};
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    return parse_all(*text);
}

// Writes the records, or removes the file when none is left.
void save(const std::filesystem::path& file, const std::vector<Recorded>& all) {
    if (all.empty()) {
        remove_file(file);
        return;
    }
    std::string text;
    for (const auto& r : all) {
        if (!text.empty()) text += '\n';
        text += fmt::format("pid={}\nstarted={}\nprogram={}\n", r.pid, r.identity.started, r.identity.program);
        if (r.owner != 0) {
            text += fmt::format("owner={}\nowner_started={}\nowner_program={}\n", r.owner, r.owner_identity.started,
                                r.owner_identity.program);
        }
    }
    (void)platform::create_private_directory(file.parent_path());
    if (auto written = platform::write_own_file(file, text); !written) {
        kLog.warn("Could not record the inference server in {}: {}", file.string(), written.error().message());
    }
}

// Whether the node that started the server still runs (not this one: its own server is never a
// leftover to it).
bool owner_running(const Recorded& r) {
    return r.owner != 0 && r.owner != ::getpid() && platform::process_identity(r.owner) == r.owner_identity;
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
    Recorded r{.pid = pid, .identity = *identity};
    if (auto self = platform::process_identity(::getpid())) {
        r.owner = ::getpid();
        r.owner_identity = std::move(*self);
    }
    // Another node's records stay; an unreadable file is replaced.
    auto all = load(file).value_or(std::vector<Recorded>{});
    std::erase_if(all, [&](const Recorded& old) { return old.pid == pid || (r.owner != 0 && old.owner == r.owner); });
    all.push_back(std::move(r));
    save(file, all);
}

void forget_server(const std::filesystem::path& file, pid_t pid) {
    auto all = load(file);
    if (!all) {
        remove_file(file);
        return;
    }
    const auto before = all->size();
    std::erase_if(*all, [&](const Recorded& r) { return r.pid == pid; });
    if (all->size() != before) save(file, *all);
}

boost::asio::awaitable<void> stop_leftover_server(const std::filesystem::path& file) {
    if (!platform::exists(file)) co_return;
    const auto all = load(file);
    if (!all) {
        kLog.warn("Ignoring an unreadable backend state file {}", file.string());
        remove_file(file);
        co_return;
    }
    std::vector<Recorded> kept;
    for (const auto& recorded : *all) {
        // A server whose node still runs is that node's to stop, not a leftover: a second serve
        // started beside the first must not take it away from under it.
        if (owner_running(recorded) && platform::process_identity(recorded.pid) == recorded.identity) {
            kLog.info("The inference server recorded in {} (pid {}) belongs to a node that is still running (pid {}); "
                      "leaving it",
                      file.string(), recorded.pid, recorded.owner);
            kept.push_back(recorded);
            continue;
        }
        if (!signal_if_same(recorded, SIGTERM)) {
            kLog.info("The inference server recorded in {} (pid {}) is no longer running", file.string(), recorded.pid);
            continue;
        }
        kLog.warn("Stopping the inference server a previous run left behind ({}, pid {})", recorded.identity.program,
                  recorded.pid);
        bool gone = co_await gone_within(recorded, kStopGrace);
        if (!gone) {
            signal_if_same(recorded, SIGKILL);
            gone = co_await gone_within(recorded, std::chrono::seconds(5));
        }
        if (gone) {
            kLog.info("The left-behind inference server has stopped");
        } else {
            kLog.error("The left-behind inference server (pid {}) did not stop", recorded.pid);
        }
    }
    save(file, kept);
}

}  // namespace tolvi::backend
