/*
 * Starts a child process, hands out the read ends of its output pipes, and kills or reaps it
 * through one handle. The state is in pid_ and status_: a positive pid_ with no status_ means the
 * child is not reaped yet, and signals and waits are made only then. try_wait is where status_
 * gets recorded from the system; wait_for polls it.
 */
#include "platform/child.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace tolvi::platform {

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         Options options) {
    Pipe out, err;
    if (options.pipe_output) {
        auto made_out = open_pipe();
        if (!made_out) return fail(std::move(made_out.error()));
        auto made_err = open_pipe();
        if (!made_err) return fail(std::move(made_err.error()));
        out = std::move(*made_out);
        err = std::move(*made_err);
    }
    Spawn spawn{program, args};
    if (options.own_group) spawn.new_process_group();
    if (!options.env.empty()) spawn.environment(environment_with(options.env));
    if (options.pipe_output) {
        // get() only lends the write ends: `out` and `err` still own them and close them when this
        // function returns, on failure too. With no writer left in this process, a reader sees end
        // of input once the child's side has closed its copies.
        spawn.redirect(STDOUT_FILENO, out.write.get());
        spawn.redirect(STDERR_FILENO, err.write.get());
    }
    auto started = spawn.start();
    if (!started) return fail(std::move(started.error()));
    ChildProcess child;
    child.pid_ = *started;
    child.own_group_ = options.own_group;
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    return child;
}

// The source is left with pid -1, so its destructor neither kills nor reaps the child that moved
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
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
    out_.reset();
    err_.reset();
    pid_ = -1;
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
        // With the leader still running, WNOHANG makes waitid return 0 and `info` stays zeroed, so
        // si_pid differs from pid_. WNOWAIT leaves an ended leader for the waitpid below to
        // collect.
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
        // Polled before the deadline is checked, so a zero limit still gets one look. Running out
        // of time leaves the child running.
        if (auto s = try_wait()) co_return s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        // The pause doubles from 5 ms up to 100 ms and is cut to the time left: with a 50 ms limit
        // the sleeps are about 5, 10, 20 and 15.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        co_await timer.async_wait(boost::asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace tolvi::platform
