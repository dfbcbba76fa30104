#include "backend/state_file.h"

#include <algorithm>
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

#include "backend/backend.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tolvi::backend {
namespace {

constexpr log::Target kLog{"tolvi_provider::backend"};

// A process as the file names it.
struct Process {
    pid_t pid = 0;
    platform::ProcessIdentity identity;
    // Whether it is still that process: the pid's start time and program match what was recorded.
    bool running() const { return pid != 0 && platform::process_identity(pid) == identity; }
};

struct Recorded {
    Process server;
    Process owner;  // the node that started it; none (pid 0) in files from before it was recorded
};

// The three keys a process is written under, one a line.
struct Keys {
    std::string_view pid, started, program;
};
constexpr Keys kServerKeys{"pid", "started", "program"};
constexpr Keys kOwnerKeys{"owner", "owner_started", "owner_program"};

std::string format(const Keys& k, const Process& p) {
    return fmt::format("{}={}\n{}={}\n{}={}\n", k.pid, p.pid, k.started, p.identity.started, k.program,
                       p.identity.program);
}

std::optional<pid_t> parse_pid(std::string_view value) {
    const auto v = text::parse_u64(value);
    if (!v || *v < 2 || *v > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*v);
}

enum class Line { Read, Bad, NotOurs };

// One `key=value` line into `p` when the key is one of `k`'s, with a bit for that key set in `seen`.
Line read_line(const Keys& k, std::string_view key, std::string_view value, Process& p, unsigned& seen) {
    if (key == k.pid) {
        const auto v = parse_pid(value);
        if (!v) return Line::Bad;
        p.pid = *v;
        seen |= 1;
    } else if (key == k.started) {
        const auto v = text::parse_u64(value);
        if (!v) return Line::Bad;
        p.identity.started = *v;
        seen |= 2;
    } else if (key == k.program) {
        if (value.empty()) return Line::Bad;
        p.identity.program = std::string(value);
        seen |= 4;
    } else {
        return Line::NotOurs;
    }
    return Line::Read;
}

// One server: its three lines, then its owner's three lines or none.
std::optional<Recorded> parse(std::string_view text) {
    constexpr unsigned kAll = 7;
    Recorded r;
    unsigned server_seen = 0, owner_seen = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        auto read = read_line(kServerKeys, key, value, r.server, server_seen);
        if (read == Line::NotOurs) read = read_line(kOwnerKeys, key, value, r.owner, owner_seen);
        if (read != Line::Read) return std::nullopt;
    }
    if (server_seen != kAll || (owner_seen != 0 && owner_seen != kAll)) return std::nullopt;
    return r;
}

void remove_file(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// What the file holds: one block per server, blocks apart by empty lines (nodes started beside
// each other each record theirs). A block that cannot be read is left out and marks the file
// damaged; the others still count.
struct Contents {
    std::vector<Recorded> records;
    bool damaged = false;
};

Contents parse_all(std::string_view text) {
    Contents c;
    std::string block;
    auto close_block = [&] {
        if (block.empty()) return;
        if (auto r = parse(block)) {
            c.records.push_back(std::move(*r));
        } else {
            c.damaged = true;
        }
        block.clear();
    };
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) {
            close_block();
        } else {
            block.append(line).push_back('\n');
        }
    }
    close_block();
    return c;
}

// A missing file holds nothing; one that cannot be read (not a regular file, or too large for a
// record of servers) is all damage.
Contents load(const std::filesystem::path& file) {
    if (!platform::exists(file)) return {};
    auto text = platform::read_regular_file(file);
    if (!text) return {.records = {}, .damaged = true};
    return parse_all(*text);
}

// Writes the records whole, so that a node reading at the same moment sees the old file or the new
// one, never half of one; with none left, the file goes.
void save(const std::filesystem::path& file, const std::vector<Recorded>& all) {
    if (all.empty()) {
        remove_file(file);
        return;
    }
    std::string text;
    for (const auto& r : all) {
        if (!text.empty()) text += '\n';
        text += format(kServerKeys, r.server);
        if (r.owner.pid != 0) text += format(kOwnerKeys, r.owner);
    }
    (void)platform::create_private_directory(file.parent_path());
    if (auto written = platform::write_own_file_atomically(file, text); !written) {
        kLog.warn("Could not record the inference server in {}: {}", file.string(), written.error().message());
    }
}

// Whether the node that started the server still runs (not this one: its own server is never a
// leftover to it).
bool owner_running(const Recorded& r) { return r.owner.pid != ::getpid() && r.owner.running(); }

// Signals the recorded process, and its group when it leads one, only while it is still the
// process that was recorded.
bool signal_if_same(const Process& p, int sig) {
    if (!p.running()) return false;
    ::kill(::getpgid(p.pid) == p.pid ? -p.pid : p.pid, sig);
    return true;
}

boost::asio::awaitable<bool> gone_within(const Process& p, std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.running()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace

Result<std::filesystem::path> default_state_file() {
    auto dir = platform::node_dir();
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "backend.state";
}

void record_server(const std::filesystem::path& file, pid_t pid) {
    const auto identity = platform::process_identity(pid);
    if (!identity) return;  // it has already ended: nothing to find later
    Recorded r{.server = {.pid = pid, .identity = *identity}, .owner = {}};
    if (auto self = platform::process_identity(::getpid())) r.owner = {.pid = ::getpid(), .identity = std::move(*self)};
    // Other nodes' records stay; this node's earlier one, and any damage, go.
    auto all = load(file).records;
    std::erase_if(all, [&](const Recorded& old) {
        return old.server.pid == pid || (r.owner.pid != 0 && old.owner.pid == r.owner.pid);
    });
    all.push_back(std::move(r));
    save(file, all);
}

void forget_server(const std::filesystem::path& file, pid_t pid) {
    auto contents = load(file);
    const auto before = contents.records.size();
    std::erase_if(contents.records, [&](const Recorded& r) { return r.server.pid == pid; });
    if (contents.records.size() != before || contents.damaged) save(file, contents.records);
}

boost::asio::awaitable<void> stop_leftover_server(const std::filesystem::path& file) {
    if (!platform::exists(file)) co_return;
    const auto contents = load(file);
    if (contents.damaged) {
        if (contents.records.empty()) {
            kLog.warn("Ignoring an unreadable backend state file {}", file.string());
        } else {
            kLog.warn("Ignoring an unreadable record in the backend state file {}", file.string());
        }
    }
    std::vector<pid_t> handled;
    for (const auto& recorded : contents.records) {
        // A server whose node still runs is that node's to stop, not a leftover: a second serve
        // started beside the first must not take it away from under it.
        const auto& server = recorded.server;
        if (owner_running(recorded) && server.running()) {
            kLog.info(
                "The inference server recorded in {} (pid {}) belongs to a node that is still running (pid {}); "
                "leaving it",
                file.string(), server.pid, recorded.owner.pid);
            continue;
        }
        handled.push_back(server.pid);
        if (!signal_if_same(server, SIGTERM)) {
            kLog.info("The inference server recorded in {} (pid {}) is no longer running", file.string(), server.pid);
            continue;
        }
        kLog.warn("Stopping the inference server a previous run left behind ({}, pid {})", server.identity.program,
                  server.pid);
        bool gone = co_await gone_within(server, kStopGrace);
        if (!gone) {
            signal_if_same(server, SIGKILL);
            gone = co_await gone_within(server, kKillWait);
        }
        if (gone) {
            kLog.info("The left-behind inference server has stopped");
        } else {
            kLog.error("The left-behind inference server (pid {}) did not stop", server.pid);
        }
    }
    // Read again: a running node may have recorded a new server while these were stopped.
    auto now = load(file);
    std::erase_if(now.records, [&](const Recorded& r) {
        return std::find(handled.begin(), handled.end(), r.server.pid) != handled.end();
    });
    if (!handled.empty() || now.damaged) save(file, now.records);
}

}  // namespace tolvi::backend
