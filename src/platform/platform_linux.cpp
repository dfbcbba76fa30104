// Linux stand-ins for the macOS-only calls.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tolvi::platform {
namespace {

// The exit status of `security find-generic-password` when no item matches.
constexpr int kSecurityToolNotFound = 44;

}  // namespace

Status cloexec_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    return {};
}

std::optional<std::string> signal_name(int sig) {
    const char* name = ::sigabbrev_np(sig);
    if (!name) return std::nullopt;
    return std::string(name);
}

std::optional<RefusedCall> spawn_chdir(posix_spawn_file_actions_t& actions, const std::string& dir) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()); rc != 0) {
        return RefusedCall{"posix_spawn_file_actions_addchdir_np", rc};
    }
    return std::nullopt;
}

std::optional<RefusedCall> spawn_only_standard_streams(posix_spawn_file_actions_t& actions, short& /*flags*/) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
        return RefusedCall{"posix_spawn_file_actions_addclosefrom_np", rc};
    }
#else
    // Without closefrom every descriptor we open is close-on-exec, so none reaches the child.
    (void)actions;
#endif
    return std::nullopt;
}

timespec modified_time(const struct stat& st) { return st.st_mtim; }

// The macOS programs are looked up by base name through PATH, where sim/ stands in for them.
std::string host_program(std::string_view macos_path) {
    const auto slash = macos_path.rfind('/');
    return std::string(slash == std::string_view::npos ? macos_path : macos_path.substr(slash + 1));
}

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
std::expected<std::optional<std::string>, KeychainRefusal> keychain_find(const std::string& service,
                                                                         const std::string& account) {
    auto out = run(host_program("/usr/bin/security"), {"find-generic-password", "-s", service, "-a", account, "-w"});
    if (!out) return std::unexpected(KeychainRefusal{"security could not be run", out.error().message()});
    if (!out->killed_because.empty())
        return std::unexpected(KeychainRefusal{"security gave no answer", out->killed_because});
    if (out->success()) return std::move(out->out);
    // The tool exits with the low byte of the Keychain's status: 44 is errSecItemNotFound.
    if (out->status.signal == 0 && out->status.code == kSecurityToolNotFound) return std::optional<std::string>{};
    return std::unexpected(
        KeychainRefusal{"security " + out->status.describe(), std::string(text::trim(text::utf8_lossy(out->err)))});
}

void keychain_delete(const std::string& service, const std::string& account) {
    (void)run(host_program("/usr/bin/security"), {"delete-generic-password", "-s", service, "-a", account});
}

namespace {

// One word of the interactive command line, in double quotes. Text that quoting cannot carry
// safely (quotes, backslashes, control characters) is refused rather than passed on, since it
// could change the command.
std::optional<std::string> quoted_word(const std::string& word) {
    for (unsigned char c : word) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return std::nullopt;
    }
    return "\"" + word + "\"";
}

}  // namespace

bool keychain_add(const std::string& service, const std::string& account, const std::string& password) {
    const auto s = quoted_word(service), a = quoted_word(account), w = quoted_word(password);
    if (!s || !a || !w) return false;
    RunOptions options;
    options.stdin_data = "add-generic-password -s " + *s + " -a " + *a + " -w " + *w + " -T \"\"\n";
    auto out = run(host_program("/usr/bin/security"), {"-i"}, options);
    return out && out->success();
}

namespace {

// The inodes of the TCP sockets listening on `port`, as /proc/<pid>/fd names them
// ("socket:[INODE]"); nothing when neither table could be read.
std::optional<std::vector<std::string>> listening_sockets(std::uint16_t port) {
    std::vector<std::string> found;
    bool read_one = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        read_one = true;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: TCP_LISTEN
            unsigned long local_port = 0;
            try {
                local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
            } catch (...) {
                continue;
            }
            if (local_port == port) found.push_back("socket:[" + inode + "]");
        }
    }
    if (!read_one) return std::nullopt;
    return found;
}

// The process group of a process, from the fifth field of /proc/<pid>/stat.
std::optional<pid_t> group_of(const std::string& pid) {
    auto stat = read_file("/proc/" + pid + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long parent = 0, group = 0;
    if (!(fields >> state >> parent >> group)) return std::nullopt;
    return static_cast<pid_t>(group);
}

}  // namespace

std::optional<bool> group_listens_on(pid_t group, std::uint16_t port) {
    const auto sockets = listening_sockets(port);
    if (!sockets) return std::nullopt;
    if (sockets->empty()) return false;
    // Processes come and go while /proc is listed: one that went is passed over.
    using std::filesystem::directory_iterator;
    std::error_code ec;
    for (directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        if (group_of(pid) != group) continue;
        std::error_code fd_ec;
        for (directory_iterator fd(it->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            const auto target = std::filesystem::read_symlink(fd->path(), link_ec).string();
            if (!link_ec && std::find(sockets->begin(), sockets->end(), target) != sockets->end()) return true;
        }
    }
    if (ec) return std::nullopt;
    return false;
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
    // /proc/PID/stat: "pid (comm) state ..." with the start time (clock ticks after boot) as the
    // 22nd field; comm may hold spaces and parentheses, so fields are counted after the last ')'.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    // An ended process not yet reaped runs nothing.
    if (close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return std::nullopt;
    ProcessIdentity id;
    id.program = stat->substr(open + 1, close - open - 1);
    std::size_t field = 2;  // the comm
    std::size_t at = close + 1;
    while (field < 22) {
        at = stat->find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        const auto end = stat->find(' ', at);
        ++field;
        if (field == 22) {
            const auto value = stat->substr(at, end == std::string::npos ? std::string::npos : end - at);
            try {
                id.started = std::stoull(value);
            } catch (...) {
                return std::nullopt;
            }
            break;
        }
        if (end == std::string::npos) return std::nullopt;
        at = end;
    }
    return id;
}

}  // namespace tolvi::platform
