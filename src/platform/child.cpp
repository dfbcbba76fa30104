#include "platform/child.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.h"
#include "platform/spawn.h"

namespace tolvi::platform {

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         Options options) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (options.pipe_output) {
        if (auto made = cloexec_pipe(out); !made) return fail(std::move(made.error()));
        if (auto made = cloexec_pipe(err); !made) {
            close_all();
            return fail(std::move(made.error()));
        }
    }
    Spawn spawn{program, args};
    if (options.own_group) spawn.new_process_group();
    if (!options.env.empty()) spawn.environment(environment_with(options.env));
    if (options.pipe_output) {
        spawn.redirect(STDOUT_FILENO, out[1]);
        spawn.redirect(STDERR_FILENO, err[1]);
    }
    auto started = spawn.start();
    if (!started) {
        close_all();
        return fail(std::move(started.error()));
    }
    if (options.pipe_output) {
        ::close(out[1]);
        ::close(err[1]);
    }
    ChildProcess child;
    child.pid_ = *started;
    child.own_group_ = options.own_group;
    child.out_fd_ = out[0];
    child.err_fd_ = err[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    // A dropped handle kills and reaps the child: nothing we started is left running.
    if (pid_ > 0 && !status_) {
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    pid_ = out_fd_ = err_fd_ = -1;
}

void ChildProcess::signal(int sig) const {
    // Until the child is reaped its pid, and so its group's id, belongs to nobody else.
    if (pid_ > 0 && !status_) ::kill(own_group_ ? -pid_ : pid_, sig);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    if (own_group_) {
        // The leader has ended but is not reaped yet, so the group's id is still ours: end the
        // workers it leaves behind before letting the id go.
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        // macOS answers WEXITED with a stopped (or continued) child too: only an ended leader
        // lets its group go.
        const bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        if (rc < 0 || info.si_pid != pid_ || !ended) return status_;
        ::kill(-pid_, SIGKILL);
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode_status(st);
    return status_;
}

boost::asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(5);
    while (true) {
        if (auto s = try_wait()) co_return s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        co_await timer.async_wait(boost::asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace tolvi::platform
