// The HTTP client against scripted peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_client.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

using namespace tolvi;
using namespace std::chrono_literals;
using test::RawServer;

namespace {

// Runs one coroutine to its end on an io_context made for this call. By the time io.run() returns
// the future is ready, and get() hands over the result or rethrows what the task threw. The
// context dies with the call, so requests that are meant to share a connection have to be made
// within one task.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

net::HttpClient client(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return net::HttpClient::create({.timeout = timeout}).value();
}

}  // namespace

TEST(HttpClient, UrlsAndStatusTexts) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* target;
        bool tls;
    };
    // Without a port the scheme decides: 443 for https and wss, 80 for http. A missing path
    // becomes "/", the query stays in the target, the brackets of an IPv6 address are not part of
    // the host, and a doubled slash is kept as written.
    const Case ok[] = {
        {"http://127.0.0.1:8080/health", "127.0.0.1", 8080, "/health", false},
        {"https://coordinator.tolvi.io", "coordinator.tolvi.io", 443, "/", true},
        {"wss://h.example/ws/provider?x=1", "h.example", 443, "/ws/provider?x=1", true},
        {"ws://[::1]:9/ws", "::1", 9, "/ws", false},
        {"HTTP://h//health", "h", 80, "//health", false},
    };
    for (const auto& c : ok) {
        auto u = net::parse_url(c.text);
        ASSERT_TRUE(u) << c.text << ": " << u.error().message();
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->tls(), c.tls);
    }
    // A port that is out of range or has other text in it (70000, 8080x, 1e=a%40b) spoils the
    // whole URL; it is not cut down to the digits that parse.
    for (const char* bad : {"", "not a url", "ftp://h/x", "http://", "http://h:70000/", "/relative", "ws://h:8080x/ws",
                            "wss://h:1e=a%40b", "http://[v1.fe80::a+en1]/x"}) {
        EXPECT_FALSE(net::parse_url(bad)) << bad;
    }
    EXPECT_EQ(net::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(net::status_text(404), "404 Not Found");
    EXPECT_EQ(net::status_text(200), "200 OK");
    // 299 has no registered reason phrase, so the text is the bare number with no trailing space.
    EXPECT_EQ(net::status_text(299), "299");
}

TEST(HttpClient, HeadFirstThenBodyPortionsAsTheyArrive) {
    // The head, two chunks and the closing zero chunk are separate pieces of the script. The chunk
    // sizes count the payload alone: 5 for "hello" and 6 for " world" with its leading space.
    RawServer server({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n"},
                      {"5\r\nhello\r\n", 0ms},
                      {"6\r\n world\r\n", 150ms},
                      {"0\r\n\r\n", 50ms}});
    // The lambda is a temporary, and its coroutine reaches the captured variables through it. It
    // lives until the full expression ends, which is after run() has returned; keeping the
    // awaitable and running it in a later statement would leave the captures dangling.
    auto result = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        net::Headers headers{{"X-Provider-Wallet", "0xabc"}};
        auto response = co_await client().get(server.url("/stream"), headers);
        // The ASSERT macros contain a plain return, which a coroutine may not have. Inside
        // coroutines the check is therefore an EXPECT followed by a co_return of its own.
        EXPECT_TRUE(response);
        std::vector<std::string> seen;
        if (!response) co_return seen;
        seen.push_back(response->status_text() + " " + response->header("x-kind").value_or("?"));
        while (true) {
            // There are three outcomes: an error, an empty portion at the end of the body, or a
            // piece of text. Both dereferences are needed to reach the text, and the first two
            // outcomes must be ruled out before that.
            auto part = co_await response->read_some();
            EXPECT_TRUE(part);
            if (!part || !*part) break;
            seen.emplace_back(**part);
        }
        co_return seen;
    }());
    EXPECT_EQ(result, (std::vector<std::string>{"200 OK stream", "hello", " world"}));
    EXPECT_NE(server.request().find("GET /stream HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("X-Provider-Wallet: 0xabc\r\n"), std::string::npos);
}

TEST(HttpClient, Failures) {
    auto error_of = [](net::HttpClient c, std::string url) {
        return run([&]() -> boost::asio::awaitable<std::string> {
            auto r = co_await c.get(url);
            co_return r ? std::string("no error") : r.error().message();
        }());
    };
    // Refused: a port that was just free.
    std::string refused;
    {
        RawServer probe({}, false);
        // Only the URL is kept. The probe is destroyed at the closing brace, before the request
        // goes out, so that the connection attempt finds no listener.
        refused = probe.url("/health");
    }
    EXPECT_EQ(error_of(client(), refused), "error sending request for url (" + refused + "): connection refused");
    // rfind with position 0 can match only at the very start, so this is a prefix check and leaves
    // open what follows "invalid URL".
    EXPECT_EQ(error_of(client(), "nonsense").rfind("error sending request for url (nonsense): invalid URL", 0), 0u);

    // A peer that accepts but never answers: the time limit ends the request.
    RawServer silent({}, false);
    auto quick = client(300ms);  // made before the clock starts: loading the trust store takes a while
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(std::move(quick), silent.url()),
              "error sending request for url (" + silent.url() + "): operation timed out");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound sits 50 ms under the limit and shows that the request really waited instead
    // of failing at once. The upper one is wide enough for a slow machine yet still catches a
    // limit that is ignored.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);

    // A body cut short, and a body over the limit.
    RawServer cut({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
    // The head promises 10 bytes and the peer sends 3. The head alone is valid, so get() succeeds
    // and the failure appears only when the body is read.
    auto cut_error = run([&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await client().get(cut.url());
        if (!r) co_return "head failed";
        auto body = co_await r->read_all();
        co_return body ? *body : body.error().message();
    }());
    EXPECT_EQ(cut_error, "error reading response body: connection closed before message completed");

    RawServer big({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')}});
    auto big_error = run([&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await client().get(big.url());
        if (!r) co_return "head failed";
        auto body = co_await r->read_all(10);
        co_return body ? *body : body.error().message();
    }());
    EXPECT_EQ(big_error, "error reading response body: body exceeds the size limit");

    // The time limit also covers a body that stalls.
    RawServer stall({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, {""}});
    auto stall_error = run([&]() -> boost::asio::awaitable<std::string> {
        // The client is a temporary that is gone once the head has arrived, so the 300 ms limit
        // has to stay in force through the response alone while read_all waits.
        auto r = co_await client(300ms).get(stall.url());
        if (!r) co_return "head failed";
        auto body = co_await r->read_all();
        co_return body ? *body : body.error().message();
    }());
    EXPECT_EQ(stall_error, "error reading response body: operation timed out");
}

#include <arpa/inet.h>

#include "support/child.h"
#include "support/test_ca.h"

using test::free_port;

TEST(HttpClient, HttpsVerifiesChainAndHostName) {
    test::TestCa ca("tolvi.test");
    ASSERT_TRUE(ca.ok());
    const auto port = std::to_string(free_port());
    // With -www the server answers a GET with a status page, which is where the 200 expected below
    // comes from.
    test::Child server(TOLVI_OPENSSL, {"s_server", "-accept", "127.0.0.1:" + port, "-cert", ca.cert(), "-key", ca.key(),
                                       "-www", "-quiet"});
    // s_server prints nothing with -quiet; wait until it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each try uses a new socket, since one whose connect failed cannot portably be used again. If
    // the server is not up after 10 seconds the loop just ends, and the fetches below report the
    // failure.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(std::stoi(port)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(20ms);
    }

    // Makes a new client for each call. The trust store is loaded when a client is made, so each
    // fetch sees the SSL_CERT_FILE in force at that moment; shared_client() would keep the one it
    // started with.
    auto fetch = [&](const std::string& url) {
        return run([&]() -> boost::asio::awaitable<std::string> {
            auto r = co_await client(5s).get(url);
            if (!r) co_return r.error().message();
            co_return std::to_string(r->status());
        }());
    };
    // Not trusted: the test CA is not in the trust store.
    {
        test::ScopedEnv trust("SSL_CERT_FILE", "/nonexistent");
        const auto untrusted = fetch("https://127.0.0.1:" + port + "/");
        EXPECT_NE(untrusted.find("TLS error"), std::string::npos) << untrusted;
    }
    // Set for the rest of the test, so the two fetches below trust the same CA and differ only in
    // the host name. That makes the name the reason why the second one fails.
    test::ScopedEnv trust("SSL_CERT_FILE", ca.ca());
    EXPECT_EQ(fetch("https://127.0.0.1:" + port + "/"), "200");
    // Trusted chain, wrong name: "localhost" is not on the certificate.
    const auto wrong = fetch("https://localhost:" + port + "/");
    EXPECT_NE(wrong.find("TLS error"), std::string::npos) << wrong;
}

// Kept-alive connections. These run several requests within one coroutine, since idle
// connections belong to the io_context they were made on.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace {

// A keep-alive HTTP peer on 127.0.0.1: accepts any number of connections, takes whole requests
// off them (head plus a Content-Length body) and answers them in arrival order from a script,
// whichever connection they came on. It records the request lines each connection carried.
class ScriptedServer {
public:
    enum class End { Keep, Close, Reset };
    struct Reply {
        std::string bytes;
        std::string later;    // written after a pause, when the client has long read `bytes`
        End end = End::Keep;  // what happens to the connection after that pause
    };

    explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
        std::signal(SIGPIPE, SIG_IGN);
        listen_ = test::bound_socket(SOCK_STREAM, 0);
        ::listen(listen_, 16);
        port_ = test::local_port(listen_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Per accepted connection, the request lines it carried: {{"GET /1", "POST /2"}, {"GET /3"}}.
    std::vector<std::vector<std::string>> connections() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::string>> lines;
        for (const auto& requests : requests_) {
            auto& out = lines.emplace_back();
            // Keeps what comes before the protocol version, so "GET /1 HTTP/1.1\r\n..." becomes
            // "GET /1".
            for (const auto& r : requests) out.push_back(r.substr(0, r.find(" HTTP/1.1\r\n")));
        }
        return lines;
    }
    std::string request(std::size_t connection, std::size_t index) const {
        std::lock_guard lock(mutex_);
        return requests_.at(connection).at(index);
    }
    // Requests answered to the end of their script line, pause and closing included.
    int handled() const { return handled_; }

private:
    struct Peer {
        int fd;
        // Position of this connection's list in requests_. That vector only grows, so the index
        // stays right when other peers are removed, and the record outlives the connection.
        std::size_t index;
        // Bytes received but not yet taken as a request: possibly part of one, possibly more than
        // one.
        std::string in;
    };

    // One thread serves the connections in turn, so a scripted pause on one of them holds up the
    // others as well. The poll set is rebuilt on each pass: slot 0 is the listening socket and
    // slot i belongs to peers[i - 1].
    void serve() {
        std::vector<Peer> peers;
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
            // The 20 ms timeout is what lets the loop notice stop_ when no traffic arrives.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                    std::lock_guard lock(mutex_);
                    requests_.emplace_back();
                    // A new peer goes to the end and has no slot in fds yet. The loop below runs
                    // to fds.size(), so the pairing of slots and peers still holds, and the
                    // newcomer is read on the next pass.
                    peers.push_back({fd, requests_.size() - 1, {}});
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                auto& peer = peers[i - 1];
                char buf[4096];
                const auto n = ::recv(peer.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(peer.fd);
                    // Only marked here. Erasing it at once would shift the later peers away from
                    // their slots in fds; the marked ones are removed after the loop.
                    peer.fd = -1;
                    continue;
                }
                peer.in.append(buf, static_cast<std::size_t>(n));
                // One read can complete several requests, so answer() is called until the input
                // holds no whole one or the connection has been closed.
                while (peer.fd >= 0 && answer(peer)) {
                }
            }
            std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
        }
        for (const auto& p : peers) ::close(p.fd);
    }

    // Takes one whole request off the peer's input and answers it; false when none is complete.
    bool answer(Peer& peer) {
        const auto head_end = peer.in.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::size_t length = 0;
        // A missing header gives npos, which is greater than head_end, so the length stays 0; the
        // same comparison ignores a match inside the body. 16 is the length of "Content-Length: ".
        // For a 7-byte body the request is whole once head_end + 4 + 7 bytes are there.
        if (const auto at = peer.in.find("Content-Length: "); at < head_end)
            length = std::stoul(peer.in.substr(at + 16));
        if (peer.in.size() < head_end + 4 + length) return false;
        std::size_t turn;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is sent, so a test that has received a response finds its
            // request in connections().
            requests_[peer.index].push_back(peer.in.substr(0, head_end + 4 + length));
            turn = turns_++;
        }
        peer.in.erase(0, head_end + 4 + length);
        // A request beyond the end of the script is recorded but gets no answer: the connection is
        // closed and handled_ stays as it was.
        if (turn >= script_.size()) {
            ::close(peer.fd);
            peer.fd = -1;
            return false;
        }
        const auto& reply = script_[turn];
        ::send(peer.fd, reply.bytes.data(), reply.bytes.size(), 0);
        if (!reply.later.empty() || reply.end != End::Keep) {
            std::this_thread::sleep_for(50ms);
            ::send(peer.fd, reply.later.data(), reply.later.size(), 0);
            if (reply.end == End::Reset) {
                // Lingering for zero seconds makes close() drop the connection with a reset
                // instead of the usual orderly end, which is the difference between Reset and
                // Close.
                const linger abort{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            if (reply.end != End::Keep) {
                ::close(peer.fd);
                peer.fd = -1;
            }
        }
        // Counted after the late bytes and the closing, so that server_done() does not return
        // while the server still has part of this reply to carry out.
        ++handled_;
        return peer.fd >= 0;
    }

    std::vector<Reply> script_;
    int listen_ = -1;
    unsigned short port_ = 0;
    // Declared ahead of members that serve() uses, so it is started in the constructor body, when
    // they have been initialised, and not in the initialiser list.
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> handled_ = 0;
    // Guards requests_, which the server thread fills while tests read it. turns_ is touched by
    // the server thread alone, and the two atomics need no lock.
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;  // per connection, in order
    std::size_t turns_ = 0;
};

// Waits, without blocking the io_context, until the server has handled `n` requests, and then a
// moment for the kernel to deliver what it did last.
boost::asio::awaitable<void> server_done(const ScriptedServer& server, int n) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // After five seconds the wait ends without an error, so a stuck server shows up in the
    // caller's checks and does not hang the test.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (server.handled() < n && std::chrono::steady_clock::now() < give_up) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    timer.expires_after(20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// One client for these tests: setting one up takes a while, and the kept connections belong to
// the io_context anyway.
const net::HttpClient& shared_client() {
    static const auto c = client(5s);
    return c;
}

// GET: "<status> <body>", or the error.
boost::asio::awaitable<std::string> fetch_all(std::string url) {
    // The URL is a by-value parameter, so the coroutine owns it across suspensions. Callers pass
    // the temporary that url() returns.
    auto response = co_await shared_client().get(std::move(url));
    if (!response) co_return response.error().message();
    auto body = co_await response->read_all();
    co_return std::to_string(response->status()) + " " + (body ? *body : body.error().message());
}

// Each extra header must bring its own "\r\n". The length is computed from the body: response("200
// OK", "one") has "Content-Length: 3" and ends in "\r\n\r\none".
std::string response(const std::string& status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + status + "\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A complete answer used as leftover bytes. If a connection holding it were reused, the next
// request would yield "200 stale" where the tests expect "200 fresh".
const std::string kStale = response("200 OK", "stale");

}  // namespace

TEST(HttpClientKeepAlive, SequentialRequestsShareOneConnection) {
    // Every way of finishing a response hands the connection on: read_all, read_some to the
    // empty portion, read_some until complete() and then dropping it, and a head with no body.
    ScriptedServer server({{response("200 OK", "one")},
                           {response("404 Not Found", "missing")},
                           {response("201 Created", "made")},
                           {"HTTP/1.1 204 No Content\r\n\r\n"},
                           {response("200 OK", "last")}});
    auto seen = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(co_await fetch_all(server.url("/1")));
        {
            // Another client: the idle connections are the io_context's, not a client's.
            auto r = co_await client(5s).get(server.url("/2"));
            if (!r) co_return seen;
            std::string body;
            while (true) {
                auto part = co_await r->read_some();
                if (!part || !*part) break;
                body += **part;
            }
            seen.push_back(std::to_string(r->status()) + " " + body);
        }
        {
            net::Request post{.method = "POST", .url = server.url("/3"), .body = R"({"x":1})"};
            post.headers.emplace_back("Content-Type", "application/json");
            auto r = co_await shared_client().send(std::move(post));
            if (!r) co_return seen;
            std::string body;
            // Ends as soon as the response is complete, without asking for the empty portion. The
            // connection must be free for reuse even so.
            while (!r->complete()) {
                auto part = co_await r->read_some();
                if (!part || !*part) break;
                body += **part;
            }
            seen.push_back(std::to_string(r->status()) + " " + body);
        }
        {
            auto r = co_await shared_client().get(server.url("/4"));
            // A 204 has no body, so the response must be complete as soon as its head is in, and
            // its connection is handed on with no read at all.
            seen.push_back(r ? std::to_string(r->status()) + (r->complete() ? " complete" : " open")
                             : r.error().message());
        }
        seen.push_back(co_await fetch_all(server.url("/5")));
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"200 one", "404 missing", "201 made", "204 complete", "200 last"}));
    // One inner list means one connection, and it carried the five requests in the order they were
    // made.
    ASSERT_EQ(server.connections(),
              (std::vector<std::vector<std::string>>{{"GET /1", "GET /2", "POST /3", "GET /4", "GET /5"}}));
    const auto post = server.request(0, 2);
    EXPECT_NE(post.find("Content-Length: 7\r\n"), std::string::npos) << post;
    EXPECT_TRUE(post.ends_with("\r\n\r\n{\"x\":1}")) << post;
}

TEST(HttpClientKeepAlive, ReusedOnlyAfterACleanEnd) {
    using End = ScriptedServer::End;
    enum class Read { All, Portions, FirstPortionThenDrop };
    struct Case {
        const char* name;
        ScriptedServer::Reply first;
        Read read;
        const char* first_body;
        bool wait_for_server;  // the server's late bytes or closing are in before the next request
        bool reused;
    };
    const Case cases[] = {
        {"HTTP/1.1", {response("200 OK", "one")}, Read::All, "one", false, true},
        {"HTTP/1.0 with keep-alive",
         {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"},
         Read::All,
         "one",
         false,
         true},
        {"chunked, in portions",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
         Read::Portions,
         "hello world",
         false,
         true},
        {"Connection: close", {response("200 OK", "one", "Connection: close\r\n")}, Read::All, "one", false, false},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none"}, Read::All, "one", false, false},
        // What the server still had to send looks like an answer of its own: a reader handed
        // this connection would take it for the answer to the next request.
        {"dropped half read",
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(5 + kStale.size()) + "\r\n\r\n01234", kStale},
         Read::FirstPortionThenDrop,
         "01234",
         false,
         false},
        {"chunked, dropped half read",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n" + kStale},
         Read::FirstPortionThenDrop,
         "hello",
         false,
         false},
        {"bytes after the response, together", {response("200 OK", "ok") + kStale}, Read::All, "ok", false, false},
        {"bytes after the response, later", {response("200 OK", "ok"), kStale}, Read::All, "ok", true, false},
        {"server closed the idle connection",
         {response("200 OK", "one"), "", End::Close},
         Read::All,
         "one",
         true,
         false},
        {"server reset the idle connection",
         {response("200 OK", "one"), "", End::Reset},
         Read::All,
         "one",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second reply is the same whichever connection the request comes on. The body
        // therefore shows whether leftover bytes were taken for an answer, and connections() shows
        // whether the connection was reused.
        ScriptedServer server({c.first, {response("200 OK", "fresh")}});
        auto [first, second] = run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
            std::string first;
            {
                // The response is destroyed at the end of this block, before the second request.
                // For the half-read rows that is the moment the connection is given up with part
                // of the body still outstanding.
                auto r = co_await shared_client().get(server.url("/1"));
                if (!r) co_return std::pair(r.error().message(), std::string());
                if (c.read == Read::All) {
                    auto body = co_await r->read_all();
                    first = body ? *body : body.error().message();
                }
                // c.read does not change, so this is skipped for Read::All and otherwise runs
                // until one of the breaks: an error, the end of the body, or the first portion
                // when the rest is to be dropped.
                while (c.read != Read::All) {
                    auto part = co_await r->read_some();
                    if (!part) {
                        first += " " + part.error().message();
                        break;
                    }
                    if (!*part) break;
                    first += **part;
                    if (c.read == Read::FirstPortionThenDrop) break;
                }
            }
            // Must come before the second request, since the late bytes or the closing have to
            // reach the client while the connection is idle.
            if (c.wait_for_server) co_await server_done(server, 1);
            co_return std::pair(first, co_await fetch_all(server.url("/2")));
        }());
        EXPECT_EQ(first, c.first_body);
        EXPECT_EQ(second, "200 fresh");
        using Lines = std::vector<std::vector<std::string>>;
        EXPECT_EQ(server.connections(), (c.reused ? Lines{{"GET /1", "GET /2"}} : Lines{{"GET /1"}, {"GET /2"}}));
    }
}

TEST(HttpClientKeepAlive, ClosedIdleConnectionGivesWayToTheNextIdleOne) {
    // Two requests at once leave two idle connections; the server closes the one given back last,
    // which is the first one offered: the next request goes on the other, with no new connection.
    ScriptedServer server({{response("200 OK", "a")},
                           {response("200 OK", "b"), "", ScriptedServer::End::Close},
                           {response("200 OK", "c")}});
    auto seen = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto a = co_await shared_client().get(server.url("/a"));
        // The body of the first response has not been read yet, so its connection is still taken
        // and this request needs a second one.
        auto b = co_await shared_client().get(server.url("/b"));
        if (!a || !b) co_return seen;
        // Reading in this order gives back a's connection first and b's last, which makes the one
        // the server closes the first on offer.
        for (auto* r : {&*a, &*b}) {
            auto body = co_await r->read_all();
            seen.push_back(body ? *body : body.error().message());
        }
        co_await server_done(server, 2);
        seen.push_back(co_await fetch_all(server.url("/c")));
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "200 c"}));
    EXPECT_EQ(server.connections(), (std::vector<std::vector<std::string>>{{"GET /a", "GET /c"}, {"GET /b"}}));
}

TEST(HttpClientKeepAlive, KeptPerHostPortAndPerIoContext) {
    ScriptedServer one({{response("200 OK", "one-1")}, {response("200 OK", "one-2")}, {response("200 OK", "one-3")}});
    ScriptedServer two({{response("200 OK", "two-1")}, {response("200 OK", "two-2")}});
    auto seen = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Alternating between the servers leaves an idle connection to each. They share the
        // address and differ in port, so a lookup by host alone could send "/b" to the wrong one.
        for (const auto* url : {"/a", "/b"}) {
            seen.push_back(co_await fetch_all(one.url(url)));
            seen.push_back(co_await fetch_all(two.url(url)));
        }
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"200 one-1", "200 two-1", "200 one-2", "200 two-2"}));
    // Another io_context has connections of its own.
    EXPECT_EQ(run(fetch_all(one.url("/c"))), "200 one-3");
    using Lines = std::vector<std::vector<std::string>>;
    // "/c" stands in a list of its own because its run() call made a new io_context, although the
    // client and the server were the same.
    EXPECT_EQ(one.connections(), (Lines{{"GET /a", "GET /b"}, {"GET /c"}}));
    EXPECT_EQ(two.connections(), (Lines{{"GET /a", "GET /b"}}));
}
