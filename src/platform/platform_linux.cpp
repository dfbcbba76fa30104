// Linux stand-ins for the macOS-only calls.
#include "platform/platform.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "platform/process.h"

namespace tolvi::platform {

void deny_debugger_attachment() {
    // The nearest equivalent of refusing debugger attachment: a non-dumpable process cannot be
    // ptrace-attached by other unprivileged processes and leaves no core dump with its keys.
    // Children started with exec are dumpable again, so normal use is not affected.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::optional<std::filesystem::path> user_temp_dir() { return std::nullopt; }

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

// There is no application bundle to check on this host.
std::optional<std::string> verify_bundle_signature() { return std::nullopt; }

// The Keychain through the "security" tool found on PATH. The add runs in the tool's
// interactive mode with its command on standard input, so the password is in no argument list.
std::optional<std::string> keychain_find(const std::string& service, const std::string& account) {
    auto out = run(host_program("/usr/bin/security"), {"find-generic-password", "-s", service, "-a", account, "-w"});
    if (!out || !out->success()) return std::nullopt;
    return std::move(out->out);
}

void keychain_delete(const std::string& service, const std::string& account) {
    (void)run(host_program("/usr/bin/security"), {"delete-generic-password", "-s", service, "-a", account});
}

namespace {

// Words written on the interactive command line: the fixed service and account names and the
// hex key. Anything else could change the command, so it is refused rather than quoted.
bool plain_word(const std::string& word) {
    if (word.empty()) return false;
    for (unsigned char c : word) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

bool keychain_add(const std::string& service, const std::string& account, const std::string& password) {
    if (!plain_word(service) || !plain_word(account) || !plain_word(password)) return false;
    RunOptions options;
    options.stdin_data = "add-generic-password -s " + service + " -a " + account + " -w " + password + " -T \"\"\n";
    auto out = run(host_program("/usr/bin/security"), {"-i"}, options);
    return out && out->success();
}

}  // namespace tolvi::platform
