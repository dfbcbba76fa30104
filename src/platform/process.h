// Running other programs to completion: capture both output streams, optionally feed standard
// input, and keep "could not be started" apart from "ran and exited unsuccessfully".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tolvi::platform {

// How a finished child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    int code = 0;    // valid when signal == 0
    int signal = 0;  // terminating signal, 0 when the child exited normally
    bool success() const { return signal == 0 && code == 0; }
    std::string describe() const;  // "exit status: 1" / "signal: 9 (SIGKILL)"
};

// How a child ended, from the status word waitpid gave for it.
ExitStatus decode_status(int wstatus);

struct Output {
    ExitStatus status;
    std::string out;  // raw bytes of standard output
    std::string err;  // raw bytes of standard error
    // Set when the child was killed for running past its deadline or printing past the output
    // cap: what happened, for an error message ("no answer within 10s").
    std::string killed_because;
    bool success() const { return killed_because.empty() && status.success(); }
    // What to show when the run failed: why it was killed, or else its standard error.
    std::string failure_text() const;
};

// Host tools answer in moments; one that hangs or floods its output is killed after this.
inline constexpr std::chrono::milliseconds kToolTimeout{10'000};
inline constexpr std::size_t kToolOutputCap = 4 * 1024 * 1024;

// Variables to set (or, with nullopt, to remove) in a child's environment; when a name is given
// more than once, the last entry wins.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as NAME=value entries.
std::vector<std::string> environment_with(const EnvChanges& changes);

struct RunOptions {
    std::optional<std::string> stdin_data;  // nothing: standard input is /dev/null
    EnvChanges env;  // changes to the child's environment
    std::optional<std::string> cwd;
    // The child writes straight to this process's standard output and error (nothing captured).
    bool inherit_output = false;
    // The child is killed (SIGKILL), with the process group it leads, once this much time has
    // passed since it started, whether or not its output is still open; nullopt lets it run as
    // long as it takes (downloads, installs, the benchmark) in this process's group.
    std::optional<std::chrono::milliseconds> timeout = kToolTimeout;
    // The child is killed once its two output streams together pass this many bytes; what was
    // read up to the cap is kept. 0: no cap.
    std::size_t max_output = kToolOutputCap;
};

// Runs `program` (looked up through PATH unless it contains a slash) with `args`.
// Fails only when the program cannot be started (the error is the operating-system error);
// a non-zero exit is reported through Output::status.
Result<Output> run(std::string_view program, const std::vector<std::string>& args, const RunOptions& options = {});

// Kills every run with a deadline still under way (and the groups they lead), so that a process
// ending does not wait for host tools whose answers nobody awaits any more. Their runs return as
// killed.
void stop_running_tools();

// Where "which" finds the program `name` on PATH; nothing when it finds none. An error only when
// "which" itself cannot be run.
Result<std::optional<std::filesystem::path>> find_program(std::string_view name);

// Maps a macOS program path such as "/usr/bin/csrutil" to what is run on this host: the path
// itself on macOS, its base name (found through PATH) elsewhere.
std::string host_program(std::string_view macos_path);

}  // namespace tolvi::platform
