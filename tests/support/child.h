// A background program for tests (the dev coordinator, a fake server): started with its standard
// output on a pipe, read line by line with deadlines, and killed by its pid when the test ends.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/socket.h"

namespace tolvi::test {

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extra_env = {}) {
        int fds[2];
        if (!platform::cloexec_pipe(fds)) return;
        // Extra entries replace inherited ones of the same name, and a later one an earlier.
        platform::EnvChanges changes;
        for (const auto& e : extra_env) {
            const auto eq = e.find('=');
            changes.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
        }
        platform::Spawn spawn{program, args};
        spawn.redirect(STDOUT_FILENO, fds[1])
            .redirect(STDERR_FILENO, fds[1])
            .open(STDIN_FILENO, "/dev/null", O_RDONLY)
            .environment(platform::environment_with(changes));
        if (auto started = spawn.start()) pid_ = *started;
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        kill(SIGKILL);
        wait();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void kill(int sig) const {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // The exit status once it ended, waiting at most `limit`; nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return std::nullopt;
        if (reaped_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = st;
                return st;
            }
            if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            ::usleep(5000);
        }
    }

    // Reads output until a line containing `needle` arrives (returned whole) or time runs out.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (std::size_t start = scanned_;;) {
                const auto nl = output_.find('\n', start);
                if (nl == std::string::npos) break;
                std::string line = output_.substr(start, nl - start);
                start = nl + 1;
                scanned_ = start;
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Everything read so far (pumping whatever is ready now).
    const std::string& output() {
        while (pump(0)) {
        }
        return output_;
    }

private:
    // Reads what is available within `ms`; false on timeout or end of output.
    bool pump(int ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    std::size_t scanned_ = 0;
};

// A TCP port on 127.0.0.1 for a child to listen on: free when chosen, and kept from every other
// test process until this one ends. Tests run side by side, and a port the system picks (bind to
// port 0, then close) was seen handed to several of them within one second. So the number is
// drawn here, below the range the system gives outgoing connections (32768 and up on Linux,
// 49152 on macOS), and the UDP port of the same number stays bound in this process as its claim:
// UDP and TCP ports are apart, so the claim does not stand in the child's way.
inline unsigned short free_port() {
    static std::mutex lock;
    static std::mt19937 draw{std::random_device{}()};
    const std::lock_guard<std::mutex> hold(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<unsigned short>(std::uniform_int_distribution<int>(20000, 32767)(draw));
        const int claim = bound_socket(SOCK_DGRAM, port);
        if (claim < 0) continue;  // another test process holds it
        const int probe = bound_socket(SOCK_STREAM, port);
        if (probe < 0) {
            ::close(claim);
            continue;
        }
        ::close(probe);
        return port;  // the claim stays open until the process ends
    }
    std::fprintf(stderr, "free_port: no free port between 20000 and 32767 after 1000 draws\n");
    std::abort();
}

inline std::filesystem::path tool(const std::string& name) {
    return std::filesystem::path(TOLVI_BINARY).parent_path() / name;
}

// Starts the dev coordinator with extra options and returns its base URL ("http://127.0.0.1:PORT").
class DevCoordinator {
public:
    explicit DevCoordinator(std::vector<std::string> args = {}) : child_(tool("dev-coordinator").string(), args) {
        if (auto line = child_.wait_for_line("listening on ")) {
            url_ = "http://" + line->substr(line->find("127.0.0.1"));
        }
    }
    const std::string& url() const { return url_; }
    Child& process() { return child_; }

private:
    Child child_;
    std::string url_;
};

}  // namespace tolvi::test
