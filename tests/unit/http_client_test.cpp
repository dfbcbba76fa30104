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
    struct Case { const char* text; const char* host; std::uint16_t port; const char* target; bool tls; };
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
    for (const char* bad : {"", "not a url", "ftp://h/x", "http://", "http://h:70000/", "/relative"}) {
        EXPECT_FALSE(net::parse_url(bad)) << bad;
    }
    EXPECT_EQ(net::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(net::status_text(404), "404 Not Found");
    EXPECT_EQ(net::status_text(200), "200 OK");
    EXPECT_EQ(net::status_text(299), "299");
}

TEST(HttpClient, HeadFirstThenBodyPortionsAsTheyArrive) {
    RawServer server({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n"},
                      {"5\r\nhello\r\n", 0ms},
                      {"6\r\n world\r\n", 150ms},
                      {"0\r\n\r\n", 50ms}});
    auto result = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        net::Headers headers{{"X-Provider-Wallet", "0xabc"}};
        auto response = co_await client().get(server.url("/stream"), headers);
        EXPECT_TRUE(response);
        std::vector<std::string> seen;
        if (!response) co_return seen;
        seen.push_back(response->status_text() + " " + response->header("x-kind").value_or("?"));
        while (true) {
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
        refused = probe.url("/health");
    }
    EXPECT_EQ(error_of(client(), refused), "error sending request for url (" + refused + "): connection refused");
    EXPECT_EQ(error_of(client(), "nonsense").rfind("error sending request for url (nonsense): invalid URL", 0), 0u);

    // A peer that accepts but never answers: the time limit ends the request.
    RawServer silent({}, false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(client(300ms), silent.url()), "error sending request for url (" + silent.url() + "): operation timed out");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);

    // A body cut short, and a body over the limit.
    RawServer cut({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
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
    test::Child server(TOLVI_OPENSSL, {"s_server", "-accept", "127.0.0.1:" + port, "-cert", ca.cert(), "-key", ca.key(),
                                   "-www", "-quiet"});
    // s_server prints nothing with -quiet; wait until it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
    test::ScopedEnv trust("SSL_CERT_FILE", ca.ca());
    EXPECT_EQ(fetch("https://127.0.0.1:" + port + "/"), "200");
    // Trusted chain, wrong name: "localhost" is not on the certificate.
    const auto wrong = fetch("https://localhost:" + port + "/");
    EXPECT_NE(wrong.find("TLS error"), std::string::npos) << wrong;
}
