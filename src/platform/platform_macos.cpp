// macOS implementations of the platform calls.
#include "platform/platform.h"

#include <Availability.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/ptrace.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tolvi::platform {

// On failure nothing is left for the caller to clean up: if either fcntl is refused, both ends are
// closed again and the fcntl error is returned.
Status cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return fail(Error::from_errno(errno));
    // Children are started with POSIX_SPAWN_CLOEXEC_DEFAULT, so the moment between pipe() and
    // these calls cannot leak an end into a program we start.
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            // close() may overwrite errno, so the reason for the failure is saved before the
            // cleanup.
            const int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            // The closed numbers may soon be handed out again, so they are wiped to keep a caller
            // from closing a descriptor that now belongs to something else.
            fds[0] = fds[1] = -1;
            return fail(Error::from_errno(err));
        }
    }
    return {};
}

// Gives the name without its SIG prefix, which ExitStatus::describe adds: signal 9 is "kill" in
// the system's table and becomes "KILL" here.
std::optional<std::string> signal_name(int sig) {
    // The bounds check has to come before the lookup, since sys_signame has NSIG entries and entry
    // 0 names no signal.
    if (sig <= 0 || sig >= NSIG) return std::nullopt;
    std::string name = ::sys_signame[sig];
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The macOS 26 SDK has the POSIX name and deprecates the _np one; a build that may run on an
// older system asks at run time, and one against an older SDK knows only the _np name.
std::optional<RefusedCall> spawn_chdir(posix_spawn_file_actions_t& actions, const std::string& dir) {
#if defined(__MAC_26_0) && __MAC_OS_X_VERSION_MIN_REQUIRED >= __MAC_26_0
    // The posix_spawn family returns its error number instead of setting errno, so rc itself goes
    // into the RefusedCall, which Spawn::chdir hands on to check().
    if (const int rc = ::posix_spawn_file_actions_addchdir(&actions, dir.c_str()); rc != 0) {
        return RefusedCall{"posix_spawn_file_actions_addchdir", rc};
    }
#else
#if defined(__MAC_26_0)
    if (__builtin_available(macOS 26.0, *)) {
        if (const int rc = ::posix_spawn_file_actions_addchdir(&actions, dir.c_str()); rc != 0) {
            return RefusedCall{"posix_spawn_file_actions_addchdir", rc};
        }
        // Returning here keeps the _np call below from adding a second change of directory. With a
        // relative dir such as "work", the second one would look for "work" inside "work".
        return std::nullopt;
    }
#endif
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    // Reached when the SDK lacks the POSIX name, or when the SDK has it but the running system is
    // older than macOS 26.
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()); rc != 0) {
        return RefusedCall{"posix_spawn_file_actions_addchdir_np", rc};
    }
#pragma clang diagnostic pop
#endif
    return std::nullopt;
}

// Adds to `flags` without applying them; the caller must still pass them to
// posix_spawnattr_setflags. Spawn::start calls this after the redirections were added, and actions
// run in order, so the inherit action for descriptor 1 acts on the pipe end already copied there.
std::optional<RefusedCall> spawn_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags) {
    // With CLOEXEC_DEFAULT only the descriptors the actions name survive the exec, so the
    // standard streams the child inherits as they are must be named too. One this process does
    // not have stays closed.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD serves as a probe: it changes nothing and fails when the descriptor is not open.
        if (::fcntl(fd, F_GETFD) == -1) continue;
        if (const int rc = ::posix_spawn_file_actions_addinherit_np(&actions, fd); rc != 0) {
            return RefusedCall{"posix_spawn_file_actions_addinherit_np", rc};
        }
    }
    return std::nullopt;
}

timespec modified_time(const struct stat& st) { return st.st_mtimespec; }

std::string host_program(std::string_view macos_path) { return std::string(macos_path); }

// Asks the kernel to refuse later attempts to trace this process. If a debugger is already
// attached, the call ends the process, so it must not run in a session that is meant to be
// debugged.
void deny_debugger_attachment() { ::ptrace(PT_DENY_ATTACH, 0, nullptr, 0); }

// Asks confstr twice: first with no buffer to learn the length, which includes the closing NUL,
// then with a buffer of that size. A result of 0 from either call means there is no value, and the
// caller gets nullopt.
std::optional<std::filesystem::path> user_temp_dir() {
    const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::vector<char> buf(size);
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size()) == 0) return std::nullopt;
    return std::filesystem::path(buf.data());
}

// Gives the path of the running program with symbolic links resolved, or the path as the loader
// reports it when resolving fails, for example because the file has since been moved.
std::optional<std::filesystem::path> current_executable() {
    std::uint32_t size = 0;
    // With a size of 0 this call is bound to fail, but it stores the needed length in `size`,
    // which the second call relies on.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto p = std::filesystem::canonical(buf.data(), ec);
    if (ec) return std::filesystem::path(buf.data());
    return p;
}

// The result reads the other way round from a bool: nullopt means the check passed, and a string
// says why it did not.
std::optional<std::string> verify_bundle_signature() {
    SecCodeRef self = nullptr;
    if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess || !self) {
        return std::string("could not obtain the running program's code object");
    }
    const OSStatus status = SecCodeCheckValidity(self, kSecCSDefaultFlags, nullptr);
    // Released before the status is looked at, so that both the failing and the passing path give
    // up the reference.
    CFRelease(self);
    if (status != errSecSuccess) {
        return "code signature check failed (OSStatus " + std::to_string(status) + ")";
    }
    return std::nullopt;
}

}  // namespace tolvi::platform

namespace tolvi::platform {
namespace {

// The caller owns the returned string and must release it. The length is passed explicitly, so the
// text does not end at an embedded NUL.
CFStringRef cf_string(const std::string& s) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                   static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false);
}

// Builds the class, service and account attributes that the find, delete and add calls share, so
// that the three address the same item. The caller may add further keys and must release the
// dictionary.
CFMutableDictionaryRef item_query(const std::string& service, const std::string& account) {
    CFMutableDictionaryRef q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef s = cf_string(service);
    CFStringRef a = cf_string(account);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q, kSecAttrService, s);
    CFDictionarySetValue(q, kSecAttrAccount, a);
    // The dictionary was made with the CFType callbacks and holds its own references, so the local
    // ones can go.
    CFRelease(s);
    CFRelease(a);
    return q;
}

// The system's own words for a Security framework status, when it has any.
std::string status_text(OSStatus status) {
    CFStringRef message = SecCopyErrorMessageString(status, nullptr);
    if (!message) return {};
    std::string text;
    const CFIndex length = CFStringGetLength(message);
    // CFStringGetLength counts UTF-16 units, not bytes, so the buffer is sized for the worst case
    // in UTF-8, plus one byte for the NUL.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::vector<char> buf(static_cast<std::size_t>(size));
    if (CFStringGetCString(message, buf.data(), size, kCFStringEncodingUTF8)) text = buf.data();
    CFRelease(message);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, KeychainRefusal> keychain_find(const std::string& service,
                                                                         const std::string& account) {
    // There are three outcomes to keep apart: the stored bytes, an empty optional when no such
    // item exists, and a KeychainRefusal when the keychain would not answer. Folding the last two
    // together would make a refused lookup look like a missing item.
    CFMutableDictionaryRef q = item_query(service, account);
    CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(q, kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef data = nullptr;
    const OSStatus status = SecItemCopyMatching(q, &data);
    CFRelease(q);
    if (status == errSecItemNotFound) return std::optional<std::string>{};
    if (status != errSecSuccess)
        return std::unexpected(KeychainRefusal{"OSStatus " + std::to_string(status), status_text(status)});
    // The result type depends on the query's return keys, so it is checked before the cast to
    // CFDataRef.
    if (!data || CFGetTypeID(data) != CFDataGetTypeID()) {
        if (data) CFRelease(data);
        return std::unexpected(KeychainRefusal{"SecItemCopyMatching", "the item came back without its password"});
    }
    CFDataRef bytes = static_cast<CFDataRef>(data);
    // Copied with its length before the release below frees the data, so NUL bytes in the password
    // survive.
    std::string out(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                    static_cast<std::size_t>(CFDataGetLength(bytes)));
    CFRelease(data);
    return out;
}

// Reports nothing back, so a caller that needs to know whether the item is gone has to look it up
// with keychain_find.
void keychain_delete(const std::string& service, const std::string& account) {
    CFMutableDictionaryRef q = item_query(service, account);
    (void)SecItemDelete(q);
    CFRelease(q);
}

// Adds but does not replace: when an item with this service and account exists, SecItemAdd refuses
// and the result is false. To change a password, call keychain_delete first.
bool keychain_add(const std::string& service, const std::string& account, const std::string& password) {
    CFMutableDictionaryRef q = item_query(service, account);
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(password.data()),
                                  static_cast<CFIndex>(password.size()));
    CFDictionarySetValue(q, kSecValueData, data);
    CFRelease(data);
    const OSStatus status = SecItemAdd(q, nullptr);
    CFRelease(q);
    return status == errSecSuccess;
}

std::optional<bool> group_listens_on(pid_t group, std::uint16_t port) {
    // The group's processes, then each one's descriptors, then the TCP sockets among them.
    std::vector<pid_t> pids(1024);
    const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(),
                                      static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return std::nullopt;
    pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
    for (const pid_t pid : pids) {
        if (pid <= 0) continue;
        const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
        if (size <= 0) continue;
        std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 16);
        const int listed = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                          static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
        if (listed <= 0) continue;
        fds.resize(static_cast<std::size_t>(listed) / sizeof(proc_fdinfo));
        for (const proc_fdinfo& fd : fds) {
            if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
            socket_fdinfo info{};
            if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
                static_cast<int>(sizeof info)) {
                continue;
            }
            if (info.psi.soi_kind != SOCKINFO_TCP) continue;
            const auto& tcp = info.psi.soi_proto.pri_tcp;
            if (tcp.tcpsi_state == TSI_S_LISTEN &&
                ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport)) == port) {
                return true;
            }
        }
    }
    return false;
}

// Pairs the start time with the program name, because a pid alone can be reused: a later process
// with the same number has a different start time.
std::optional<ProcessIdentity> process_identity(pid_t pid) {
    kinfo_proc info{};
    std::size_t size = sizeof info;
    int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    // For a pid that does not exist sysctl can succeed and return no data, so the size is checked
    // as well as the result.
    if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    if (info.kp_proc.p_stat == SZOMB) return std::nullopt;  // ended, not yet reaped
    ProcessIdentity id;
    const auto& started = info.kp_proc.p_starttime;
    // Microseconds since the epoch: 1700000000 s and 250000 us give 1700000000250000. The cast
    // comes first so that the product is computed in 64 unsigned bits.
    id.started = static_cast<std::uint64_t>(started.tv_sec) * 1000000u + static_cast<std::uint64_t>(started.tv_usec);
    // p_comm is a short fixed-size field, so a long program name arrives cut off.
    id.program = info.kp_proc.p_comm;
    return id;
}

}  // namespace tolvi::platform
