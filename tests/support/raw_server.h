// A scripted TCP peer for client tests: accepts one connection on 127.0.0.1, reads the request
// head, then writes the given pieces with pauses between them and closes (or stays silent until
// the client closes).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/socket.h"

namespace tolvi::test {

class RawServer {
public:
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause_before{0};
    };

    // With `accept` false the socket listens but never accepts: connections hang in the backlog.
    explicit RawServer(std::vector<Piece> pieces, bool accept = true) : pieces_(std::move(pieces)) {
        // A client that gives up early must not kill the test process with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = bound_socket(SOCK_STREAM, 0);
        ::listen(fd_, 8);
        port_ = local_port(fd_);
        if (accept) thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The request head as received so far (whole once the client is done).
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // The client closed the connection while the server stayed silent.
    bool client_closed() const { return client_closed_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            request_ = head;
        }
        for (const auto& piece : pieces_) {
            std::this_thread::sleep_for(piece.pause_before);
            if (stop_) break;
            if (::send(c, piece.bytes.data(), piece.bytes.size(), 0) < 0) break;
        }
        // Hold the connection until the test is over, or the client closes it, when the last piece
        // says so (empty piece). What the client still sends is read and dropped.
        if (!pieces_.empty() && pieces_.back().bytes.empty()) {
            while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 10) <= 0) continue;
                char sink[4096];
                if (::read(c, sink, sizeof sink) <= 0) {
                    client_closed_ = true;
                    break;
                }
            }
        }
        ::close(c);
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::vector<Piece> pieces_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> client_closed_{false};
};

}  // namespace tolvi::test
