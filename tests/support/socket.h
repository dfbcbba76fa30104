// Sockets on 127.0.0.1 for the test kit: bound or connected, closed on exec, and the port one got.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvi::test {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) on which `step` (::bind or ::connect) to
// 127.0.0.1:`port` worked, or -1.
template <class Step>
int loopback_socket(int type, unsigned short port, Step step) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (step(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bound to 127.0.0.1:`port` (0: any free one), or -1.
inline int bound_socket(int type, unsigned short port) { return loopback_socket(type, port, ::bind); }

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int connected_socket(unsigned short port) { return loopback_socket(SOCK_STREAM, port, ::connect); }

// The port a bound socket holds, or 0.
inline unsigned short local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace tolvi::test
