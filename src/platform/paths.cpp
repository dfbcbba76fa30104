#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tolvi::platform {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, hence the fallback size. The buffer holds the
    // strings `pw` points to, so pw_dir has to be copied into a path before the buffer goes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

Result<std::filesystem::path> node_dir() {
    auto home = home_dir();
    if (!home) return fail("could not determine home directory");
    auto dir = *home / kNodeDirName;
    // Only what can be seen to be unsafe is refused: a folder that is missing is made the owner's
    // alone where it is created, and one that cannot be looked at fails where it is used.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir;
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return fail(fmt::format(
            "refusing to use the node folder {}: it belongs to another user (uid {}), who could read or replace the "
            "keys and state kept there. Remove it, or make it yours alone: sudo chown -R {} {} && chmod 700 {}",
            dir.string(), st.st_uid, me, dir.string(), dir.string()));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format(
            "refusing to use the node folder {}: other users can write to it (mode {:04o}), and so replace the keys "
            "and state kept there. Make it yours alone: chmod 700 {}",
            dir.string(), st.st_mode & 07777, dir.string()));
    }
    return dir;
}

std::filesystem::path temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR")) return std::filesystem::path(tmp);
    if (auto dir = user_temp_dir()) return *dir;
    return "/tmp";
}

bool exists(const std::filesystem::path& p) {
    struct stat st;
    // A dangling link counts as absent, and so does a path in a folder this user may not search.
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace tolvi::platform
