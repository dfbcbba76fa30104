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

#include "core/error.h"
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
    bool has_owner = false, has_owner_started = false, has_owner_program = false;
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
            has_owner = true;
        } else if (key == "owner_started") {
            const auto v = text::parse_u64(value);
            if (!v) return std::nullopt;
            r.owner_identity.started = *v;
            has_owner_started = true;
        } else if (key == "owner_program") {
            if (value.empty()) return std::nullopt;
            r.owner_identity.program = std::string(value);
            has_owner_program = true;
        } else {
            return std::nullopt;
        }
    }
    if (!has_pid || !has_started || !has_program) return std::nullopt;
    if (has_owner != has_owner_started || has_owner != has_owner_program) return std::nullopt;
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

// A missing file holds nothing; one that cannot be read is all damage.
Contents load(const std::filesystem::path& file) {
    if (!platform::exists(file)) return {};
    auto text = platform::read_file(file);
    if (!text) return {.records = {}, .damaged = true};
    return parse_all(*text);
}

// Writes the records beside the file and renames them into place, so that a node reading at the
// same moment sees the old file or the new one, never half of one; with none left, the file goes.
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
    auto temp = file;
    temp += fmt::format(".{}.tmp", ::getpid());
    auto written = platform::write_own_file(temp, text);
    std::error_code ec;
    if (written) {
        std::filesystem::rename(temp, file, ec);
        if (ec) written = fail(ec.message());
    }
    if (!written) {
        remove_file(temp);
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
    // Other nodes' records stay; this node's earlier one, and any damage, go.
    auto all = load(file).records;
    std::erase_if(all, [&](const Recorded& old) { return old.pid == pid || (r.owner != 0 && old.owner == r.owner); });
    all.push_back(std::move(r));
    save(file, all);
}

void forget_server(const std::filesystem::path& file, pid_t pid) {
    auto contents = load(file);
    const auto before = contents.records.size();
    std::erase_if(contents.records, [&](const Recorded& r) { return r.pid == pid; });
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
        if (owner_running(recorded) && platform::process_identity(recorded.pid) == recorded.identity) {
            kLog.info("The inference server recorded in {} (pid {}) belongs to a node that is still running (pid {}); "
                      "leaving it",
                      file.string(), recorded.pid, recorded.owner);
            continue;
        }
        handled.push_back(recorded.pid);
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
    // Read again: a running node may have recorded a new server while these were stopped.
    auto now = load(file);
    std::erase_if(now.records, [&](const Recorded& r) { return std::find(handled.begin(), handled.end(), r.pid) != handled.end(); });
    if (!handled.empty() || now.damaged) save(file, now.records);
}

}  // namespace tolvi::backend
