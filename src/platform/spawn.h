// Starting a program with posix_spawn. Every child this program starts goes through here, so
// each gets the same treatment: the standard signal dispositions, an empty signal mask, and no
// descriptor beyond the three standard streams. Every posix_spawn* call is checked; a refused
// call is reported by name and nothing is started.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tolvi::platform {

class Spawn {
public:
    // `program` is looked up through PATH unless it contains a slash; `args` follow it in argv.
    Spawn(std::string program, std::vector<std::string> args);
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // The child's descriptor `target` becomes a copy of this process's `fd`.
    Spawn& redirect(int target, int fd);
    // The child's descriptor `target` is `path` opened with `flags`.
    Spawn& open(int target, const std::string& path, int flags);
    // The child starts in `dir`.
    Spawn& chdir(const std::string& dir);
    // The child's whole environment, as NAME=value entries (default: this process's).
    Spawn& environment(std::vector<std::string> entries);
    // The child leads a process group of its own (its id is the child's pid), so the whole group
    // can be signalled at once.
    Spawn& new_process_group();

    // Starts the program and returns its pid. When the program cannot be started the error is
    // the operating system's; when a set-up call was refused it names the call and the program.
    Result<pid_t> start();

private:
    void check(int rc, const char* call);

    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::vector<std::string>> env_;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_ready_ = false;
    bool attr_ready_ = false;
    bool own_group_ = false;
    std::optional<Error> failed_;
};

}  // namespace tolvi::platform
