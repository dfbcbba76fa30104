#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/spawn.h"

extern char** environ;

namespace tolvi::platform {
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

std::string ExitStatus::describe() const {
    if (signal != 0) {
        const auto name = signal_name(signal);
        return name ? fmt::format("signal: {} (SIG{})", signal, *name) : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

std::string Output::failure_text() const { return killed_because.empty() ? err : killed_because; }

Result<Output> run(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
    auto out = open_pipe();
    if (!out) return fail(std::move(out.error()));
    auto err = open_pipe();
    if (!err) return fail(std::move(err.error()));
    UniqueFd &out_r = out->read, &out_w = out->write, &err_r = err->read, &err_w = err->write;
    UniqueFd in_r, in_w;
    const bool feed = options.stdin_data.has_value();
    if (feed) {
        auto in = open_pipe();
        if (!in) return fail(std::move(in.error()));
        in_r = std::move(in->read);
        in_w = std::move(in->write);
    }

    Spawn spawn{std::string(program), args};
    if (feed) {
        spawn.redirect(STDIN_FILENO, in_r.get());
    } else {
        spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    }
    if (!options.inherit_output) {
        spawn.redirect(STDOUT_FILENO, out_w.get());
        spawn.redirect(STDERR_FILENO, err_w.get());
    }
    if (options.cwd) spawn.chdir(*options.cwd);
    if (!options.env.empty()) spawn.environment(environment_with(options.env));
    auto started = spawn.start();
    if (!started) return fail(std::move(started.error()));
    const pid_t pid = *started;

    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (options.inherit_output) {
        out_r.reset();
        err_r.reset();
    }

    Output result;
    std::string_view pending = feed ? std::string_view(*options.stdin_data) : std::string_view();
    if (feed && pending.empty()) in_w.reset();
    if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                          : std::nullopt;
    bool killed = false;
    char buf[16384];
    while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.get() >= 0) { idx_out = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
        if (err_r.get() >= 0) { idx_err = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
        if (in_w.get() >= 0) { idx_in = n; fds[n++] = {in_w.get(), POLLOUT, 0}; }
        int wait_ms = -1;
        if (deadline && !killed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Time is up, or the output is past the cap: kill the child and stop talking to it (a
        // grandchild may still hold the pipes open, so do not wait for them to close).
        auto kill_child = [&](std::string because) {
            ::kill(pid, SIGKILL);
            killed = true;
            result.killed_because = std::move(because);
            in_w.reset();
            out_r.reset();
            err_r.reset();
        };
        if (ready == 0) {
            kill_child(fmt::format("no answer within {}s", std::chrono::ceil<std::chrono::seconds>(*options.timeout).count()));
            break;
        }
        auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        drain(idx_out, out_r, result.out);
        drain(idx_err, err_r, result.err);
        if (options.max_output > 0 && result.out.size() + result.err.size() > options.max_output) {
            const std::size_t keep_out = std::min(result.out.size(), options.max_output);
            result.out.resize(keep_out);
            result.err.resize(std::min(result.err.size(), options.max_output - keep_out));
            constexpr std::size_t kMiB = 1024 * 1024;
            kill_child(options.max_output % kMiB == 0
                           ? fmt::format("more than {} MiB of output", options.max_output / kMiB)
                           : fmt::format("more than {} bytes of output", options.max_output));
            break;
        }
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t wrote = ::write(in_w.get(), pending.data(), pending.size());
            if (wrote > 0) {
                pending.remove_prefix(static_cast<std::size_t>(wrote));
                if (pending.empty()) in_w.reset();
            } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                // The child closed its input early; what it did not read is dropped.
                in_w.reset();
            }
        }
    }

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    if (WIFSIGNALED(wstatus)) {
        result.status.signal = WTERMSIG(wstatus);
    } else {
        result.status.code = WEXITSTATUS(wstatus);
    }
    return result;
}

Result<std::optional<std::filesystem::path>> find_program(std::string_view name) {
    auto which = run("which", {std::string(name)});
    if (!which) return fail(std::move(which.error()));
    const std::string path(text::trim(text::utf8_lossy(which->out)));
    if (!which->success() || path.empty()) return std::optional<std::filesystem::path>();
    return std::filesystem::path(path);
}

}  // namespace tolvi::platform
