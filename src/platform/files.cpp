#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.h"

namespace tolvi::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO without a writer must not hang the caller.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(Error::from_errno(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return fail(Error("not a regular file"));
    }
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(Error::from_errno(errno));
        }
    }
    return data;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking open: a FIFO or a terminal must not hang the caller before it is refused.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(Error::from_errno(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
    const auto too_large = [&] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    // Read to one byte past the limit: the file may have grown since it was measured.
    std::string data(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return too_large();
    data.resize(got);
    return data;
}

Result<std::string> read_last_lines(const std::filesystem::path& path, std::size_t lines, std::size_t max_bytes,
                                    std::uint64_t* end) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("refusing {}: it is a symbolic link", path.string()));
        return fail(Error::from_errno(err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("refusing {}: not a regular file", path.string()));
    if (end) *end = static_cast<std::uint64_t>(st.st_size);
    if (lines == 0) return std::string();

    // Blocks are read backwards and put in front of what was read, until the window holds the
    // line feed that ends the line before the first one wanted.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string window;
    std::uint64_t start = size;
    std::size_t feeds = 0;        // line feeds in the window that end a line before the last
    std::size_t cut = std::string::npos;  // where the wanted lines begin in the window
    constexpr std::size_t kBlock = 65536;
    while (start > 0 && window.size() < max_bytes && cut == std::string::npos) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({start, kBlock, static_cast<std::uint64_t>(max_bytes - window.size())}));
        std::string block(take, '\0');
        std::size_t got = 0;
        while (got < take) {
            const ssize_t n = ::pread(fd.get(), block.data() + got, take - got, static_cast<off_t>(start - take + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::from_errno(errno));
            if (n == 0) break;  // the file shrank under us: read what is there
            got += static_cast<std::size_t>(n);
        }
        block.resize(got);
        start -= take;
        // A line feed that is the file's last byte ends the last line; it does not begin one.
        const std::size_t scan_end = (window.empty() && start + got == size && !block.empty() && block.back() == '\n')
                                         ? block.size() - 1
                                         : block.size();
        for (std::size_t i = scan_end; i-- > 0;) {
            if (block[i] == '\n' && ++feeds == lines) {
                cut = i + 1;
                break;
            }
        }
        window.insert(0, block);
    }
    if (cut != std::string::npos) return window.substr(cut);
    if (start == 0) return window;
    // Stopped at the byte limit inside a line: begin at the next whole line.
    const auto feed = window.find('\n');
    return feed == std::string::npos ? std::string() : window.substr(feed + 1);
}

namespace {

Status write_new(const std::filesystem::path& path, std::string_view data, unsigned mode, int flags) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("refusing to write {}: it is a symbolic link", path.string()));
        return fail(Error::from_errno(err));
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd.close();
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    return write_new(path, data, mode, O_TRUNC);
}

Status write_own_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    return write_new(path, data, mode, O_TRUNC | O_NOFOLLOW);
}

Status write_own_file_atomically(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto temp = path;
    temp += fmt::format(".{}.tmp", ::getpid());
    if (auto written = write_own_file(temp, data, mode); !written) return written;
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return fail(fmt::format("could not replace {}: {}", path.string(), ec.message()));
    }
    return {};
}

Result<bool> create_own_file_atomically(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto temp = path;
    temp += fmt::format(".{}.new", ::getpid());
    if (auto written = write_own_file(temp, data, mode); !written) return fail(std::move(written.error()));
    // A link, unlike a rename, never replaces what is there.
    const int linked = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked == 0) return true;
    if (err == EEXIST) return false;
    return fail(Error::from_errno(err).context(fmt::format("could not create {}", path.string())));
}

Result<std::optional<UniqueFd>> lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("refusing lock file {}: it is a symbolic link", path.string()));
        return fail(Error::from_errno(err));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(Error::from_errno(errno));
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<UniqueFd>{};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::optional<UniqueFd>(std::move(fd));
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
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        // Something else by that name is no directory to use.
        if (err != EEXIST || !std::filesystem::is_directory(dir, ec))
            return fail(Error::from_errno(err == EEXIST ? ENOTDIR : err));
    }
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
