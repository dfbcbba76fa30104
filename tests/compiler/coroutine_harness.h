// Shared fixture for the compiler checks: an object counter, a suspension point, and a runner that
// executes each case in its own forked child on a fresh io_context, so a crash or a sanitizer abort
// in one case is reported as that case's outcome and the next case still runs.
//
// Usage: <program> --expect=correct      exit 0 only if every case behaved correctly
//        <program> --expect=miscompiled  exit 0 only if every case misbehaved, i.e. the compiler
//                                        fault is still present and the workaround still needed
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

// Longer than the small-string buffer, so every copy owns heap memory ASan can watch.
inline constexpr std::string_view kLongText = "a payload long enough to be heap allocated by std::string";
inline const std::string kLong{kLongText};

// Constructions minus destructions; 0 after each case, negative when something was destroyed twice.
inline int live = 0;

struct Counted {
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
};

// Gives control back to the io_context once, so the awaiting frame really suspends.
inline asio::awaitable<void> hop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct Case {
    const char* name;
    asio::awaitable<bool> (*body)();  // co_returns whether the value it computed is the right one
};

namespace coroutine_harness {

enum Outcome : int { kRightValue, kWrongValue, kThrew, kNeverFinished };
struct Report {  // what a child that survived its case tells the parent
    int outcome;
    int live;
};
constexpr unsigned kCaseTimeoutSeconds = 60;

// Runs in the child: the case on a fresh io_context, then its report down the pipe.
inline int run_child(const Case& c, int report_fd) {
    live = 0;
    int outcome = kNeverFinished;
    {
        asio::io_context io;
        asio::co_spawn(io, c.body(), [&](std::exception_ptr e, bool right) {
            outcome = e ? kThrew : right ? kRightValue : kWrongValue;
        });
        io.run();
    }  // destroying the io_context frees whatever the case left behind before live is read
    const Report report{outcome, live};
    const bool sent = write(report_fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    return sent && outcome == kRightValue && live == 0 ? 0 : 1;
}

enum class Result { kCorrect, kMisbehaved, kHarnessError };

// Runs one case in a child process and fills `verdict` with the line printed for it.
inline Result run_isolated(const Case& c, std::string& verdict) {
    int fds[2];
    if (pipe(fds) != 0) {
        verdict = std::string("harness error (pipe: ") + std::strerror(errno) + ")";
        return Result::kHarnessError;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        verdict = std::string("harness error (fork: ") + std::strerror(errno) + ")";
        close(fds[0]);
        close(fds[1]);
        return Result::kHarnessError;
    }
    if (pid == 0) {
        close(fds[0]);
        const rlimit no_core{0, 0};  // an expected crash should not leave a core file behind
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(kCaseTimeoutSeconds);  // a hung case dies of SIGALRM
        _exit(run_child(c, fds[1]));  // _exit: no atexit handlers or stdio flushes inherited from the parent
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            verdict = std::string("harness error (waitpid: ") + std::strerror(errno) + ")";
            close(fds[0]);
            return Result::kHarnessError;
        }
    }
    Report report{};
    ssize_t got;
    do got = read(fds[0], &report, sizeof report);
    while (got < 0 && errno == EINTR);
    close(fds[0]);

    if (WIFSIGNALED(status)) {
        verdict = "misbehaved (signal " + std::to_string(WTERMSIG(status)) + ")";
        return Result::kMisbehaved;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got != static_cast<ssize_t>(sizeof report)) {  // died before reporting, e.g. a sanitizer exit
        verdict = "misbehaved (exit " + std::to_string(code) + ")";
        return Result::kMisbehaved;
    }
    std::string faults;
    const auto add = [&faults](const std::string& f) { faults += (faults.empty() ? "" : ", ") + f; };
    if (report.outcome == kWrongValue) add("wrong value");
    if (report.outcome == kThrew) add("exception");
    if (report.outcome == kNeverFinished) add("never finished");
    if (report.live != 0) add("live objects " + std::to_string(report.live));
    if (faults.empty() && code != 0) add("exit " + std::to_string(code));
    verdict = faults.empty() ? "correct" : "misbehaved (" + faults + ")";
    return faults.empty() ? Result::kCorrect : Result::kMisbehaved;
}

}  // namespace coroutine_harness

template <std::size_t N>
int run_cases(const Case (&cases)[N], int argc, char** argv) {
    const bool expect_correct = argc == 2 && std::strcmp(argv[1], "--expect=correct") == 0;
    const bool expect_miscompiled = argc == 2 && std::strcmp(argv[1], "--expect=miscompiled") == 0;
    if (!expect_correct && !expect_miscompiled) {
        std::fprintf(stderr, "usage: %s --expect=correct|--expect=miscompiled\n", argv[0]);
        return 2;
    }
    using coroutine_harness::Result;
    std::size_t correct = 0, misbehaved = 0;
    for (const Case& c : cases) {
        std::string verdict;
        const Result r = coroutine_harness::run_isolated(c, verdict);
        correct += r == Result::kCorrect;
        misbehaved += r == Result::kMisbehaved;
        std::printf("%-40s %s\n", c.name, verdict.c_str());
    }
    const bool met = expect_correct ? correct == N : misbehaved == N;
    std::printf("%zu of %zu cases correct, %zu misbehaved; %s: %s\n", correct, N, misbehaved, argv[1],
                met ? "met" : "NOT met");
    if (expect_miscompiled && correct > 0)
        std::printf("note: the cases marked correct no longer show the fault with this compiler\n");
    return met ? 0 : 1;
}
