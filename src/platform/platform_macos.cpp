// macOS implementations of the platform calls.
#include "platform/platform.h"

#include <mach-o/dyld.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <vector>

namespace tolvi::platform {

void deny_debugger_attachment() { ::ptrace(PT_DENY_ATTACH, 0, nullptr, 0); }

std::optional<std::filesystem::path> user_temp_dir() {
    const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::vector<char> buf(size);
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size()) == 0) return std::nullopt;
    return std::filesystem::path(buf.data());
}

std::optional<std::filesystem::path> current_executable() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto p = std::filesystem::canonical(buf.data(), ec);
    if (ec) return std::filesystem::path(buf.data());
    return p;
}

std::optional<std::string> verify_bundle_signature() {
    SecCodeRef self = nullptr;
    if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess || !self) {
        return std::string("could not obtain the running program's code object");
    }
    const OSStatus status = SecCodeCheckValidity(self, kSecCSDefaultFlags, nullptr);
    CFRelease(self);
    if (status != errSecSuccess) {
        return "code signature check failed (OSStatus " + std::to_string(status) + ")";
    }
    return std::nullopt;
}

}  // namespace tolvi::platform
