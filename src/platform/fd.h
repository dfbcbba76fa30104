// One owner for a file descriptor: it is closed exactly once, when its owner lets it go.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

#include "core/error.h"
#include "platform/platform.h"

namespace tolvi::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over; the owner then holds none.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held (if any) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes it now, for a caller that wants to know whether close failed (the last write's error
    // may show only there). The descriptor is let go either way.
    Status close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
        return {};
    }

private:
    int fd_ = -1;
};

// A pipe whose two ends are closed on exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
inline Result<Pipe> open_pipe() {
    int fds[2];
    if (auto made = cloexec_pipe(fds); !made) return fail(std::move(made.error()));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace tolvi::platform
