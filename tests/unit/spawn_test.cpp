#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"

using namespace tolvi;

namespace {

// True when this process has no child left, running or unreaped.
bool no_children() {
    int st = 0;
    return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

// A set-up call that refuses stops the spawn before anything runs, and the error says which call
// and which program.
TEST(Spawn, RefusedSetUpCallNamesTheCallAndStartsNothing) {
    struct Case {
        const char* what;
        void (*arrange)(platform::Spawn&);
        const char* call;
    };
    const Case cases[] = {
        {"dup2 from a descriptor that does not exist", [](platform::Spawn& s) { s.redirect(STDOUT_FILENO, -1); },
         "posix_spawn_file_actions_adddup2"},
        {"open onto a negative descriptor", [](platform::Spawn& s) { s.open(-1, "/dev/null", O_RDONLY); },
         "posix_spawn_file_actions_addopen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Spawn spawn{"true", {}};
        c.arrange(spawn);
        // A later, valid step does not hide the first refusal.
        spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        auto started = spawn.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().chain(),
                  (std::vector<std::string>{std::string(c.call) + " refused while starting true",
                                            "Bad file descriptor (os error " + std::to_string(EBADF) + ")"}));
        EXPECT_TRUE(no_children());
    }
}

// A program that is not there is the operating system's own error, as callers report it.
TEST(Spawn, MissingProgramIsTheSystemError) {
    auto started = platform::Spawn("tolvi-no-such-program", {}).start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});

    auto ran = platform::run("tolvi-no-such-program", {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});

    auto child = platform::ChildProcess::spawn("tolvi-no-such-program", {}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_TRUE(no_children());
}

// Programs we start see the three standard streams and never a descriptor of ours, whether
// their output is captured, inherited or piped to a long-running child's reader.
TEST(Spawn, ChildrenKeepOnlyTheStandardStreams) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
    ASSERT_GE(fd, 3);
    const std::string probe = "for n in 0 1 2 " + std::to_string(fd) +
                              "; do if [ -e /dev/fd/$n ]; then printf 'open '; else printf 'closed '; fi; done";

    auto captured = platform::run("sh", {"-c", probe});
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "open open open closed ");

    // With inherited output the child writes to our own streams; its exit status carries the answer.
    platform::RunOptions inherit;
    inherit.inherit_output = true;
    auto inherited = platform::run(
        "sh", {"-c", "[ -e /dev/fd/1 ] && [ -e /dev/fd/2 ] && ! [ -e /dev/fd/" + std::to_string(fd) + " ]"}, inherit);
    ASSERT_TRUE(inherited);
    EXPECT_TRUE(inherited->success()) << inherited->status.describe();

    auto child = platform::ChildProcess::spawn("sh", {"-c", probe}, {});
    ASSERT_TRUE(child);
    std::string out;
    char buf[256];
    const int rd = child->take_stdout();
    for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(rd);
    EXPECT_EQ(out, "open open open closed ");
    ::close(fd);
}

TEST(Spawn, ExitStatusNamesTheSignal) {
    struct Case {
        const char* script;
        const char* described;
    };
    const Case cases[] = {
        {"exit 3", "exit status: 3"},
        {"kill -KILL $$", "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        auto out = platform::run("sh", {"-c", c.script});
        ASSERT_TRUE(out) << c.script;
        EXPECT_EQ(out->status.describe(), c.described);
    }
}

// The environment and working folder reach the child as asked.
TEST(Spawn, EnvironmentAndWorkingFolder) {
    platform::RunOptions options;
    options.env = {{"TOLVI_SPAWN_A", "1"}, {"TOLVI_SPAWN_A", "2"}, {"HOME", std::nullopt}};
    options.cwd = "/";
    auto out = platform::run("sh", {"-c", "printf '%s|%s|%s' \"$TOLVI_SPAWN_A\" \"${HOME-unset}\" \"$PWD\""}, options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "2|unset|/");
}

// A child that does not finish in time, or prints without end, is killed: the run fails, says
// why, keeps what was read, and leaves no child behind.
TEST(Spawn, DeadlineAndOutputCapKillTheChild) {
    struct Case {
        const char* script;
        std::optional<std::chrono::milliseconds> timeout;
        std::size_t cap;
        const char* because;
        std::size_t kept;  // bytes of output kept
    };
    const Case cases[] = {
        {"printf hi; exec sleep 30", std::chrono::milliseconds(300), platform::kToolOutputCap, "no answer within 1s",
         2},
        {"exec yes", std::nullopt, 1000, "more than 1000 bytes of output", 1000},
        {"exec yes", std::nullopt, platform::kToolOutputCap, "more than 4 MiB of output", platform::kToolOutputCap},
        {"yes >&2", std::chrono::milliseconds(5000), 4096, "more than 4096 bytes of output", 4096},
        {"printf done", std::chrono::milliseconds(5000), 4, "", 4},
        // The deadline covers the whole run, not only the time the output is open.
        {"printf hi; exec >/dev/null 2>&1; exec sleep 30", std::chrono::milliseconds(300), platform::kToolOutputCap,
         "no answer within 1s", 2},
        {"exec >/dev/null 2>&1; sleep 0.2; printf late", std::chrono::milliseconds(5000), platform::kToolOutputCap, "",
         0},
    };
    for (const auto& c : cases) {
        platform::RunOptions options;
        options.timeout = c.timeout;
        options.max_output = c.cap;
        const auto started = std::chrono::steady_clock::now();
        auto out = platform::run("sh", {"-c", c.script}, options);
        ASSERT_TRUE(out) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.script;
        EXPECT_EQ(out->killed_because, c.because) << c.script;
        EXPECT_EQ(out->success(), std::string(c.because).empty()) << c.script;
        EXPECT_EQ(out->out.size() + out->err.size(), c.kept) << c.script;
        if (*c.because) {
            EXPECT_EQ(out->failure_text(), c.because);
        }
        EXPECT_TRUE(no_children()) << c.script;
    }
}

// Killed at its deadline, the child is not waited for any longer than that even when a grandchild
// still holds the output pipes open; the grandchild, in the child's process group, is killed too.
TEST(Spawn, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
    platform::RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto out = platform::run("sh", {"-c", "sleep 30 & echo $!; exec sleep 30"}, options);
    ASSERT_TRUE(out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(out->killed_because, "no answer within 1s");
    EXPECT_TRUE(no_children());
    const int grandchild = std::atoi(out->out.c_str());
    ASSERT_GT(grandchild, 0);
    // Gone, or a zombie waiting for whoever reaps orphans here.
    std::string state = "S";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!state.empty() && state[0] != 'Z' && std::chrono::steady_clock::now() < deadline) {
        auto ps = platform::run("ps", {"-o", "stat=", "-p", std::to_string(grandchild)});
        ASSERT_TRUE(ps);
        state = std::string(text::trim(ps->out));
    }
    EXPECT_TRUE(state.empty() || state[0] == 'Z') << state;
    ::kill(grandchild, SIGKILL);
}

// At shutdown the tools still running are ended at once, with what they started.
TEST(Spawn, StopRunningToolsEndsRunsUnderWay) {
    std::optional<Result<platform::Output>> out;
    const auto started = std::chrono::steady_clock::now();
    std::thread runner([&] {
        platform::RunOptions options;
        options.timeout = std::chrono::seconds(20);
        out = platform::run("sh", {"-c", "exec >/dev/null 2>&1; sleep 30 & exec sleep 30"}, options);
    });
    // The run must be under way before it can be stopped.
    const auto deadline = started + std::chrono::seconds(5);
    while (no_children() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::stop_running_tools();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->status.describe(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(no_children());
}

// Standard input gets all it is given, more than a pipe holds too, while the output is read; with
// nothing to give it is /dev/null.
TEST(Spawn, StandardInputIsFedWhole) {
    std::string big;
    for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i) + "\n";
    const std::pair<std::optional<std::string>, std::string> cases[] = {{big, big}, {"", ""}, {std::nullopt, ""}};
    for (const auto& [input, expected] : cases) {
        platform::RunOptions options;
        options.stdin_data = input;
        auto out = platform::run("cat", {}, options);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->success()) << out->failure_text();
        EXPECT_EQ(out->out, expected) << (input ? input->size() : 0);
    }
}

// A stopped server is not an ended one: its group is left alone until the leader really ends
// (macOS reports stopped children to a wait for ended ones).
TEST(Spawn, AStoppedChildIsNotTakenForAnEndedOne) {
    auto child = platform::ChildProcess::spawn("sleep", {"30"}, {.pipe_output = false, .own_group = true});
    ASSERT_TRUE(child);
    child->signal(SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string state;
    while (state.rfind('T', 0) != 0 && std::chrono::steady_clock::now() < deadline) {
        auto ps = platform::run("ps", {"-o", "stat=", "-p", std::to_string(child->pid())});
        ASSERT_TRUE(ps);
        state = ps->out;
    }
    ASSERT_EQ(state.rfind('T', 0), 0u) << "never stopped: " << state;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(child->try_wait(), std::nullopt);

    // Had the group been killed as if the leader had ended, SIGKILL would be what ended it.
    child->signal(SIGTERM);
    child->signal(SIGCONT);
    std::optional<platform::ExitStatus> status;
    while (!(status = child->try_wait()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "signal: 15 (SIGTERM)");
}

// "which" searches PATH in order for an executable file: a plain file or a folder of that name
// earlier on PATH does not count; a name with a slash is checked where it points. Only a "which"
// that cannot be run is an error.
TEST(FindProgram, FirstExecutableFileOnPathAsWhichFindsIt) {
    test::TempDir dir;
    const auto a = dir.path() / "a", b = dir.path() / "b";
    test::write(a / "tool", "#!/bin/sh\n");
    test::write(b / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(b / "tool", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_directories(a / "prog");
    test::write(b / "prog", "#!/bin/sh\n");
    std::filesystem::permissions(b / "prog", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);

    const auto found = [](std::string_view name) {
        const auto p = platform::find_program(name);
        if (!p) return "error: " + p.error().message();
        return *p ? (*p)->string() : std::string("(none)");
    };
    test::ScopedEnv path("PATH", a.string() + ":" + b.string() + ":/usr/bin:/bin");
    EXPECT_EQ(found("tool"), (b / "tool").string());
    EXPECT_EQ(found("prog"), (b / "prog").string());
    EXPECT_EQ(found("missing-program"), "(none)");
    EXPECT_EQ(found((b / "tool").string()), (b / "tool").string());
    EXPECT_EQ(found((a / "tool").string()), "(none)");

    test::ScopedEnv nowhere("PATH", dir.path().string());
    EXPECT_EQ(found("tool"), "error: No such file or directory (os error 2)");
}
