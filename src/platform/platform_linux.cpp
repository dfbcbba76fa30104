// Linux stand-ins for the macOS-only calls.
#include "platform/platform.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <system_error>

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

}  // namespace tolvi::platform
