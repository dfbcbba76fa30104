// The few calls that differ per operating system; one source file per OS implements them.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tolvi::platform {

// A pipe whose two ends (fds[0] to read, fds[1] to write) are closed on exec.
Status cloexec_pipe(int fds[2]);

// A signal's short name without the "SIG" prefix ("KILL"), when the system knows it.
std::optional<std::string> signal_name(int sig);

// A posix_spawn* call that refused, and its error number.
struct RefusedCall {
    const char* call;
    int error;
};

// Makes the child start in `dir` (a non-portable spawn action, present on both systems we build for).
std::optional<RefusedCall> spawn_chdir(posix_spawn_file_actions_t& actions, const std::string& dir);

// Completes a spawn's actions and flags so that the child keeps no descriptor beyond 0-2: those
// the actions set up, or else the ones this process has.
std::optional<RefusedCall> spawn_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags);

// The modification time that stat() reported.
timespec modified_time(const struct stat& st);

// What tells a running process apart from a later one that got the same pid: when it started
// (in the system's own units) and the name of the program it runs. Nothing when no process runs
// with that pid (one that ended and is not yet reaped included).
struct ProcessIdentity {
    std::uint64_t started = 0;
    std::string program;
    bool operator==(const ProcessIdentity&) const = default;
};
std::optional<ProcessIdentity> process_identity(pid_t pid);

// Whether a process of the process group `group` holds a TCP socket listening on `port` (on any
// local address): what tells the server a node started apart from another program answering on
// the port it was given. Nothing when the system's tables cannot be read.
std::optional<bool> group_listens_on(pid_t group, std::uint16_t port);

// Keeps debuggers from attaching to this process. Called once at start.
void deny_debugger_attachment();

// The per-user temporary directory the system reports, when it has one.
std::optional<std::filesystem::path> user_temp_dir();

// Path of the running executable.
std::optional<std::filesystem::path> current_executable();

// Checks the code signature of the program's own bundle; an error message when it fails.
std::optional<std::string> verify_bundle_signature();

// The login Keychain's generic-password items. The password never travels in an argument list.
//
// Why the Keychain would not answer a lookup: its status in the system's own terms ("OSStatus
// -25308", or the security tool's exit status) and its words for it, when it gave any. Only a
// missing item is an answer; a locked Keychain, a refused access or a tool that cannot run are not.
struct KeychainRefusal {
    std::string status;
    std::string text;
};
// The stored password (raw bytes as the Keychain gives them), nothing when there is no such
// item, or why the Keychain would not say.
std::expected<std::optional<std::string>, KeychainRefusal> keychain_find(const std::string& service,
                                                                         const std::string& account);
// Removes the item; the outcome is not reported.
void keychain_delete(const std::string& service, const std::string& account);
// Adds the item; true when the Keychain accepted it.
bool keychain_add(const std::string& service, const std::string& account, const std::string& password);

}  // namespace tolvi::platform
