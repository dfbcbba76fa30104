// A long-running child process owned by the agent: started with posix_spawn, its output pipes
// handed to the caller, waited for without blocking the runtime, and killed when its handle is
// dropped so nothing the agent started outlives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace tolvi::platform {

class ChildProcess {
public:
    struct Options {
        bool pipe_output = true;  // false: the child writes to our own stdout/stderr
        // The child leads a process group of its own; signals and the final kill reach the
        // whole group (a server's own workers too).
        bool own_group = false;
        EnvChanges env;  // changes to the child's environment
    };

    static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                      Options options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Read ends of the output pipes; -1 once taken or when output is not piped.
    int take_stdout() { return out_.release(); }
    int take_stderr() { return err_.release(); }

    // To the child, or to its whole group when it has one of its own. Nothing once it is reaped.
    void signal(int sig) const;
    // The exit status if the child has ended (reaping it), without waiting. A group's remaining
    // members are killed as its leader is reaped.
    std::optional<ExitStatus> try_wait();
    // Waits up to `limit` for the child to end, without blocking the runtime.
    boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    std::optional<ExitStatus> status() const { return status_; }

private:
    ChildProcess() = default;
    void release();

    pid_t pid_ = -1;
    bool own_group_ = false;
    UniqueFd out_;
    UniqueFd err_;
    std::optional<ExitStatus> status_;
};

}  // namespace tolvi::platform
