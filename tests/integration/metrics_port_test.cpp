// The metrics port's clients: none may keep the others out, an idle one is let go, and a request
// it does not take is answered before the connection closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/metrics_server.h"
#include "support/socket.h"

using namespace tolvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A metrics port on 127.0.0.1 and a free port, on a runtime of its own.
class MetricsPort {
public:
    explicit MetricsPort(server::MetricsLimits limits = {}) {
        std::signal(SIGPIPE, SIG_IGN);
        auto bound = server::MetricsServer::bind(io_.get_executor(), 0, {"0.1.0", "vllm-mlx", "m"}, false, limits);
        EXPECT_TRUE(bound) << bound.error().message();
        if (!bound) return;
        server_.emplace(std::move(*bound));
        boost::asio::co_spawn(io_, server_->run(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~MetricsPort() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return server_ ? server_->port() : 0; }

private:
    boost::asio::io_context io_;
    std::optional<server::MetricsServer> server_;
    std::thread thread_;
};

struct Conn {
    int fd = -1;
    std::string got;  // everything read so far
    explicit Conn(std::uint16_t port) : fd(test::connected_socket(port)) { EXPECT_GE(fd, 0); }
    Conn(Conn&& o) noexcept : fd(std::exchange(o.fd, -1)), got(std::move(o.got)) {}
    Conn(const Conn&) = delete;
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& data) const {
        return ::send(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
    }
    // Reads until the text holds `count` answers (true) or the server closes or `limit` passes.
    bool answers(int count, Clock::duration limit = 2s) {
        const auto until = Clock::now() + limit;
        while (answered() < count && Clock::now() < until) {
            if (!read_some(until)) return false;
        }
        return answered() >= count;
    }
    // How long until the server closed the connection, reading whatever comes; nothing if it did
    // not within `limit`.
    std::optional<Clock::duration> closed_within(Clock::duration limit) {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (!read_some(start + limit)) return Clock::now() - start;
        }
        return std::nullopt;
    }

private:
    int answered() const {
        int n = 0;
        for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
        return n;
    }
    // False once the connection has ended.
    bool read_some(Clock::time_point until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return true;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    }
};

const std::string kLivez = "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kReadyzClose = "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// An outsider's /readyz, answered and closed within a second.
void expect_outsider_answered(std::uint16_t port, const std::string& when) {
    Conn outsider(port);
    ASSERT_TRUE(outsider.send(kReadyzClose));
    const auto start = Clock::now();
    EXPECT_TRUE(outsider.answers(1, 1s)) << when << ": " << outsider.got;
    EXPECT_LT(Clock::now() - start, 1s) << when;
}

// Whether the server has closed the connection (within a moment).
bool dropped(Conn& c) { return c.closed_within(500ms).has_value(); }

}  // namespace

// Sixteen connections that never ask, or that ask and then wait between requests, hold every
// place; a newcomer is still answered at once, in the place of the one that has waited longest.
TEST(MetricsPortClients, NoneCanKeepTheOthersOut) {
    MetricsPort metrics;
    ASSERT_NE(metrics.port(), 0);
    {
        std::vector<Conn> silent;
        for (int i = 0; i < 16; ++i) silent.emplace_back(metrics.port());
        std::this_thread::sleep_for(100ms);  // all sixteen accepted before the outsiders come
        expect_outsider_answered(metrics.port(), "sixteen silent");
        EXPECT_TRUE(dropped(silent[0]));
        // The outsider's place is free again once it has gone: the next takes it, closing no one.
        expect_outsider_answered(metrics.port(), "fifteen silent");
        EXPECT_FALSE(silent[1].closed_within(100ms).has_value());
    }
    std::this_thread::sleep_for(100ms);  // the silent ones' places given back
    {
        std::vector<Conn> kept;
        for (int i = 0; i < 16; ++i) {
            kept.emplace_back(metrics.port());
            ASSERT_TRUE(kept.back().send(kLivez));
            ASSERT_TRUE(kept.back().answers(1)) << i;
        }
        // The first asks again: the second is now the one idle longest.
        ASSERT_TRUE(kept[0].send(kLivez));
        ASSERT_TRUE(kept[0].answers(2));
        expect_outsider_answered(metrics.port(), "keep-alive clients");
        EXPECT_TRUE(dropped(kept[1]));
        ASSERT_TRUE(kept[0].send(kLivez));
        EXPECT_TRUE(kept[0].answers(3)) << kept[0].got;
        ASSERT_TRUE(kept[15].send(kLivez));
        EXPECT_TRUE(kept[15].answers(2)) << kept[15].got;
    }
    std::this_thread::sleep_for(100ms);
    {
        // A request half sent is kept while an idle connection can go instead, though it is older.
        Conn halfway(metrics.port());
        ASSERT_TRUE(halfway.send("GET /livez HTTP/1.1\r\n"));
        std::this_thread::sleep_for(50ms);
        std::vector<Conn> kept;
        for (int i = 0; i < 15; ++i) {
            kept.emplace_back(metrics.port());
            ASSERT_TRUE(kept.back().send(kLivez));
            ASSERT_TRUE(kept.back().answers(1)) << i;
        }
        expect_outsider_answered(metrics.port(), "one halfway");
        EXPECT_TRUE(dropped(kept[0]));
        ASSERT_TRUE(halfway.send("Host: x\r\n\r\n"));
        EXPECT_TRUE(halfway.answers(1)) << halfway.got;
    }
}

// Between requests a connection is let go after the idle limit, well before the request limit.
TEST(MetricsPortClients, IdleConnectionsAreClosedAfterTheIdleLimit) {
    MetricsPort metrics({.idle = 300ms, .request = 5s});
    ASSERT_NE(metrics.port(), 0);
    Conn silent(metrics.port());
    const auto silent_closed = silent.closed_within(3s);
    ASSERT_TRUE(silent_closed.has_value());
    EXPECT_GE(*silent_closed, 200ms);
    Conn asked(metrics.port());
    ASSERT_TRUE(asked.send(kLivez));
    ASSERT_TRUE(asked.answers(1));
    const auto asked_closed = asked.closed_within(3s);
    ASSERT_TRUE(asked_closed.has_value());
    EXPECT_GE(*asked_closed, 200ms);
}

// A request the port does not take is answered with why, and the connection ends with it.
TEST(MetricsPortRequests, BodiesAndMalformedRequestsAreAnsweredThenClosed) {
    MetricsPort metrics;
    ASSERT_NE(metrics.port(), 0);
    struct Case {
        const char* name;
        std::string request;
        std::string status_line;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"post with a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed\r\n", "method not allowed\n"},
        {"get with a large body",
         "GET /livez HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" + std::string(1000, 'x'),
         "HTTP/1.1 413 Payload Too Large\r\n", "request body not accepted\n"},
        {"chunked body", "GET /readyz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n", "request body not accepted\n"},
        {"body on an unknown path", "PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 404 Not Found\r\n", "not found\n"},
        {"garbage", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400 Bad Request\r\n",
         "malformed HTTP request\n"},
        {"no version", "GET /livez\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed HTTP request\n"},
        {"head too large", "GET /livez HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "malformed HTTP request\n"},
    };
    for (const auto& c : cases) {
        Conn conn(metrics.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        EXPECT_TRUE(conn.closed_within(3s).has_value()) << c.name << ": still open after " << conn.got;
        EXPECT_EQ(conn.got.rfind(c.status_line, 0), 0u) << c.name << ": " << conn.got;
        EXPECT_NE(conn.got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << conn.got;
        EXPECT_TRUE(conn.got.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << conn.got;
    }
}
