// A process and the machine's connections as Linux's /proc shows them: a process's descriptors and
// resident memory, the processes below one, the bytes unread on loopback connections.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvi::test {

struct Usage {
    std::size_t fds = 0;
    std::size_t server_fds = 0;  // of them, TCP connections to the inference server
    long rss_kb = 0;
};

// One row of /proc/net/tcp: addresses as "0100007F:1F90" (127.0.0.1:8080), the state ("01":
// established), the send and receive queues as "0000000A:00000000", the socket's inode.
struct TcpRow {
    std::string local, remote, state, queues, inode;
};

inline std::vector<TcpRow> tcp_rows() {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    std::vector<TcpRow> rows;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        TcpRow r;
        std::string slot, timer, retransmits, uid, timeout;
        fields >> slot >> r.local >> r.remote >> r.state >> r.queues >> timer >> retransmits >> uid >> timeout >>
            r.inode;
        rows.push_back(std::move(r));
    }
    return rows;
}

// 127.0.0.1:`port` as /proc/net/tcp writes it.
inline std::string loopback_address(unsigned short port) { return fmt::format("0100007F:{:04X}", port); }

// The inode of each socket connected to `port` on 127.0.0.1.
inline std::set<std::string> sockets_to(unsigned short port) {
    const auto peer = loopback_address(port);
    std::set<std::string> inodes;
    for (const auto& r : tcp_rows()) {
        if (r.remote == peer) inodes.insert(r.inode);
    }
    return inodes;
}

// Reading another process's descriptors needs the right to trace it (the node makes itself
// undumpable), so a run without that right fails here rather than checking nothing.
inline Usage usage_of(pid_t pid, unsigned short server_port) {
    Usage u;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const auto to_server = sockets_to(server_port);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir / "fd", ec);
    EXPECT_FALSE(ec) << "cannot read " << (dir / "fd") << ": " << ec.message();
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        ++u.fds;
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(it->path(), unreadable).string();
        if (target.starts_with("socket:[") && to_server.contains(target.substr(8, target.size() - 9))) ++u.server_fds;
    }
    std::ifstream status(dir / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) u.rss_kb = std::stol(line.substr(6));
    }
    return u;
}

// The bytes in flight on the connections to `port` on 127.0.0.1: written by the server but not
// yet read by its clients, whether still in the server's socket or already in theirs.
inline std::size_t unread_on(unsigned short port) {
    const auto at = loopback_address(port);
    std::size_t unread = 0;
    for (const auto& r : tcp_rows()) {
        if (r.state != "01") continue;  // established
        const auto colon = r.queues.find(':');
        if (r.local == at) unread += std::stoul(r.queues.substr(0, colon), nullptr, 16);    // the server's unsent
        if (r.remote == at) unread += std::stoul(r.queues.substr(colon + 1), nullptr, 16);  // the client's unread
    }
    return unread;
}

inline std::string describe(const Usage& u) {
    return std::to_string(u.fds) + " fds (" + std::to_string(u.server_fds) + " to the server), " +
           std::to_string(u.rss_kb / 1024) + " MiB resident";
}

struct Proc {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    std::string argv0;
};

inline std::vector<Proc> processes() {
    std::vector<Proc> all;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size()) continue;  // gone meanwhile
        Proc p;
        p.pid = std::stoi(name);
        std::istringstream rest(text.substr(paren + 2));
        rest >> p.state >> p.parent >> p.group;
        std::ifstream cmdline(it->path() / "cmdline");
        std::getline(cmdline, p.argv0, '\0');
        all.push_back(std::move(p));
    }
    return all;
}

// The processes below `root`, however deep, that have not ended.
inline std::vector<Proc> descendants(pid_t root) {
    const auto all = processes();
    std::vector<Proc> found;
    std::set<pid_t> parents{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all) {
            if (p.state == 'Z' || !parents.contains(p.parent) || parents.contains(p.pid)) continue;
            parents.insert(p.pid);
            found.push_back(p);
            grew = true;
        }
    }
    return found;
}

// The processes still running (zombies have ended) among `pids` and in their process groups.
inline std::vector<pid_t> still_running(const std::set<pid_t>& pids) {
    std::vector<pid_t> running;
    for (const auto& p : processes()) {
        if (p.state != 'Z' && (pids.contains(p.pid) || pids.contains(p.group))) running.push_back(p.pid);
    }
    return running;
}

}  // namespace tolvi::test
