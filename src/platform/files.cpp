#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace tolvi::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO without a writer must not hang the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(Error::from_errno(errno));
    struct stat st;
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        ::close(fd);
        return fail(Error("not a regular file"));
    }
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno(err));
        }
    }
    ::close(fd);
    return data;
}

namespace {

Status write_new(const std::filesystem::path& path, std::string_view data, unsigned mode, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("refusing to write {}: it is a symbolic link", path.string()));
        return fail(Error::from_errno(err));
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno(err));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    return write_new(path, data, mode, O_TRUNC);
}

Status write_own_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    return write_new(path, data, mode, O_TRUNC | O_NOFOLLOW);
}

Status replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    // Exclusive: an entry planted again in between makes the write fail, never follow it.
    return write_new(path, data, mode, O_EXCL | O_NOFOLLOW);
}

Status create_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail(Error::from_code(ec));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
    return {};
}

Result<std::string> read_line(int fd) {
    std::string line;
    while (true) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace tolvi::platform
