#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/spawn.h"

extern char** environ;

namespace tolvi::platform {
namespace {

// The runs with a deadline under way, each leading a process group of its own; stop_running_tools
// ends them at shutdown. A pid leaves the set before it is reaped, so it is never a reused one.
std::mutex running_mutex;
std::set<pid_t>& running() {
    static std::set<pid_t> pids;
    return pids;
}

void kill_run(pid_t pid, const RunOptions& options) {
    // A run with a deadline leads its own group: what it started dies with it.
    ::kill(options.timeout ? -pid : pid, SIGKILL);
}

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    auto pipe = open_pipe();
    if (!pipe) return fail(std::move(pipe.error()));
    read_end = std::move(pipe->read);
    write_end = std::move(pipe->write);
    return {};
}

// The three pipes between run and its child. The child's ends are closed here once it has
// started; the parent's ends are closed as each stream finishes, or all at once when the child is
// killed.
struct Pipes {
    UniqueFd in_r, in_w;    // standard input, when it is fed
    UniqueFd out_r, out_w;  // standard output
    UniqueFd err_r, err_w;  // standard error

    Status open(bool feed) {
        if (auto made = make_pipe(out_r, out_w); !made) return made;
        if (auto made = make_pipe(err_r, err_w); !made) return made;
        if (feed) return make_pipe(in_r, in_w);
        return {};
    }
    // The child holds its own copies now; output it writes straight to ours is not read.
    void started(bool inherit_output) {
        in_r.reset();
        out_w.reset();
        err_w.reset();
        if (inherit_output) {
            out_r.reset();
            err_r.reset();
        }
    }
    bool any_open() const { return out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0; }
    // Stop talking to the child: a grandchild may still hold the pipes open, so do not wait for
    // them to close.
    void close_parent_ends() {
        in_w.reset();
        out_r.reset();
        err_r.reset();
    }
};

// Reads what one ready output pipe holds; closes it at its end or on an error.
void read_ready(UniqueFd& fd, std::string& into) {
    char buf[16384];
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

// Writes what the child's input pipe takes of `pending`; closes it once all is written.
void write_ready(UniqueFd& fd, std::string_view& pending) {
    const ssize_t wrote = ::write(fd.get(), pending.data(), pending.size());
    if (wrote > 0) {
        pending.remove_prefix(static_cast<std::size_t>(wrote));
        if (pending.empty()) fd.reset();
    } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its input early; what it did not read is dropped.
        fd.reset();
    }
}

// Feeds `input` to the child and reads its two output streams until every pipe is closed. When
// the time is up or the output passes the cap, kills the child (SIGKILL), stops at once and says
// why; empty when it was not killed.
std::string pump(pid_t pid, Pipes& pipes, std::string_view input, const RunOptions& options,
                 std::optional<std::chrono::steady_clock::time_point> deadline, std::string& out, std::string& err) {
    std::string_view pending = input;
    if (pending.empty()) pipes.in_w.reset();
    if (pipes.in_w.get() >= 0) ::fcntl(pipes.in_w.get(), F_SETFL, ::fcntl(pipes.in_w.get(), F_GETFL) | O_NONBLOCK);
    const auto kill_child = [&](std::string because) {
        kill_run(pid, options);
        pipes.close_parent_ends();
        return because;
    };
    while (pipes.any_open()) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (pipes.out_r.get() >= 0) {
            idx_out = n;
            fds[n++] = {pipes.out_r.get(), POLLIN, 0};
        }
        if (pipes.err_r.get() >= 0) {
            idx_err = n;
            fds[n++] = {pipes.err_r.get(), POLLIN, 0};
        }
        if (pipes.in_w.get() >= 0) {
            idx_in = n;
            fds[n++] = {pipes.in_w.get(), POLLOUT, 0};
        }
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                    std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            return kill_child(
                fmt::format("no answer within {}s", std::chrono::ceil<std::chrono::seconds>(*options.timeout).count()));
        }
        const auto is_ready = [&](int idx, short events) { return idx >= 0 && (fds[idx].revents & events); };
        if (is_ready(idx_out, POLLIN | POLLHUP | POLLERR)) read_ready(pipes.out_r, out);
        if (is_ready(idx_err, POLLIN | POLLHUP | POLLERR)) read_ready(pipes.err_r, err);
        if (options.max_output > 0 && out.size() + err.size() > options.max_output) {
            // What was read up to the cap is kept, standard output first.
            const std::size_t keep_out = std::min(out.size(), options.max_output);
            out.resize(keep_out);
            err.resize(std::min(err.size(), options.max_output - keep_out));
            constexpr std::size_t kMiB = 1024 * 1024;
            return kill_child(options.max_output % kMiB == 0
                                  ? fmt::format("more than {} MiB of output", options.max_output / kMiB)
                                  : fmt::format("more than {} bytes of output", options.max_output));
        }
        if (is_ready(idx_in, POLLOUT | POLLERR | POLLHUP)) write_ready(pipes.in_w, pending);
    }
    return {};
}

// Waits for the child to end (through any interruption) and says how it ended.
Result<ExitStatus> reap(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    return decode_status(wstatus);
}

// Whether the child has ended, without reaping it: until it is reaped its pid cannot be reused,
// so a kill from stop_running_tools still reaches only it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;  // nothing left to wait for: reap says why
    }
    // Only an end counts: macOS reports a stopped child to a wait for ended ones.
    return info.si_pid == pid &&
           (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

// After its output has closed, a child may linger: it is given what is left of the deadline to
// end, then killed. Says why it was killed; empty when it ended in time.
std::string wait_for_end(pid_t pid, const RunOptions& options,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return {};
    auto pause = std::chrono::milliseconds(1);
    while (!has_ended(pid)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) {
            kill_run(pid, options);
            return fmt::format("no answer within {}s",
                               std::chrono::ceil<std::chrono::seconds>(*options.timeout).count());
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool overridden = false;
        for (const auto& [k, v] : changes) {
            if (k == name) overridden = true;
        }
        if (!overridden) env.emplace_back(entry);
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& [k, v] = changes[i];
        bool later = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j) later = later || changes[j].first == k;
        if (v && !later) env.push_back(k + "=" + *v);
    }
    return env;
}

ExitStatus decode_status(int wstatus) {
    ExitStatus s;
    if (WIFSIGNALED(wstatus)) {
        s.signal = WTERMSIG(wstatus);
    } else {
        s.code = WEXITSTATUS(wstatus);
    }
    return s;
}

std::string ExitStatus::describe() const {
    if (signal != 0) {
        const auto name = signal_name(signal);
        return name ? fmt::format("signal: {} (SIG{})", signal, *name) : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

std::string Output::failure_text() const { return killed_because.empty() ? err : killed_because; }

Result<Output> run(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
    const bool feed = options.stdin_data.has_value();
    Pipes pipes;
    if (auto opened = pipes.open(feed); !opened) return fail(std::move(opened.error()));

    Spawn spawn{std::string(program), args};
    if (feed) {
        spawn.redirect(STDIN_FILENO, pipes.in_r.get());
    } else {
        spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    }
    if (!options.inherit_output) {
        spawn.redirect(STDOUT_FILENO, pipes.out_w.get());
        spawn.redirect(STDERR_FILENO, pipes.err_w.get());
    }
    if (options.cwd) spawn.chdir(*options.cwd);
    if (options.timeout) spawn.new_process_group();
    if (!options.env.empty()) spawn.environment(environment_with(options.env));
    auto started = spawn.start();
    if (!started) return fail(std::move(started.error()));
    const pid_t pid = *started;
    pipes.started(options.inherit_output);

    if (options.timeout) {
        const std::lock_guard lock(running_mutex);
        running().insert(pid);
    }
    const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                          : std::nullopt;
    Output result;
    result.killed_because = pump(pid, pipes, feed ? std::string_view(*options.stdin_data) : std::string_view(), options,
                                 deadline, result.out, result.err);
    // The deadline covers the whole run: a child that closed its output and lingers is killed too.
    if (result.killed_because.empty()) result.killed_because = wait_for_end(pid, options, deadline);
    if (options.timeout) {
        const std::lock_guard lock(running_mutex);
        running().erase(pid);
    }
    auto status = reap(pid);
    if (!status) return fail(std::move(status.error()));
    result.status = *status;
    return result;
}

void stop_running_tools() {
    const std::lock_guard lock(running_mutex);
    for (const pid_t pid : running()) ::kill(-pid, SIGKILL);
}

Result<std::optional<std::filesystem::path>> find_program(std::string_view name) {
    auto which = run("which", {std::string(name)});
    if (!which) return fail(std::move(which.error()));
    const std::string path(text::trim(text::utf8_lossy(which->out)));
    if (!which->success() || path.empty()) return std::optional<std::filesystem::path>();
    return std::filesystem::path(path);
}

}  // namespace tolvi::platform
