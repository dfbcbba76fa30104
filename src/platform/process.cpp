#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace tolvi::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

std::vector<std::string> build_environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool overridden = false;
        for (const auto& [k, v] : options.env) {
            if (k == name) overridden = true;
        }
        if (!overridden) env.emplace_back(entry);
    }
    // When a name is given more than once, the last entry wins.
    for (std::size_t i = 0; i < options.env.size(); ++i) {
        const auto& [k, v] = options.env[i];
        bool later = false;
        for (std::size_t j = i + 1; j < options.env.size(); ++j) later = later || options.env[j].first == k;
        if (v && !later) env.push_back(k + "=" + *v);
    }
    return env;
}

}  // namespace

void prepare_child_spawn(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
    // Sockets the runtime opened (the coordinator link, the API listener) must not live on in a
    // program we start.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);
}

std::string ExitStatus::describe() const {
    if (signal != 0) {
        const char* name = sigabbrev_np(signal);
        return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

Result<Output> run(std::string_view program, const std::vector<std::string>& args, const RunOptions& options) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return fail(Error::from_errno(errno));
    const bool feed = options.stdin_data.has_value();
    if (feed && !make_pipe(in_r, in_w)) return fail(Error::from_errno(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed) {
        posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!options.inherit_output) {
        posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    prepare_child_spawn(actions, attr);

    const std::string prog(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env_ptr = environ;
    if (!options.env.empty()) {
        env_storage = build_environment(options);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), env_ptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::from_errno(rc));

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
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

    const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                          : std::nullopt;
    bool killed = false;
    char buf[16384];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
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
        if (ready == 0) {
            // Time is up: kill the child and stop talking to it (a grandchild may still hold
            // the pipes open, so do not wait for them to close).
            ::kill(pid, SIGKILL);
            killed = true;
            in_w.reset();
            out_r.reset();
            err_r.reset();
            break;
        }
        auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        drain(idx_out, out_r, result.out);
        drain(idx_err, err_r, result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t wrote = ::write(in_w.fd, pending.data(), pending.size());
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

std::string host_program(std::string_view macos_path) {
#if defined(__APPLE__)
    return std::string(macos_path);
#else
    const auto slash = macos_path.rfind('/');
    return std::string(slash == std::string_view::npos ? macos_path : macos_path.substr(slash + 1));
#endif
}

}  // namespace tolvi::platform
