// The local API's limits on what one client may hold: an idle connection, a head that trickles
// in, and connections beyond the cap; with a key, what /health tells anyone and how refusals are
// logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "metrics/metrics.h"
#include "server/server.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

using namespace tolvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// serve_on on a runtime of its own, on 127.0.0.1 and a free port.
class LocalApi {
public:
    explicit LocalApi(server::Limits limits = {}, std::string backend = "http://127.0.0.1:9",
                      std::chrono::milliseconds stall = 300s, std::optional<std::string> api_key = std::nullopt) {
        std::signal(SIGPIPE, SIG_IGN);
        boost::asio::co_spawn(io_,
                              server::serve_on(
                                  "127.0.0.1", 0, proxy::Target{std::move(backend), "m", stall},
                                  [this](std::uint16_t p) { port_ = p; }, limits, std::move(api_key)),
                              boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i < 200 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ~LocalApi() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    std::atomic<std::uint16_t> port_{0};
    std::thread thread_;
};

int connect_to(std::uint16_t port) {
    const int fd = test::connected_socket(port);
    EXPECT_GE(fd, 0) << "no connection to port " << port;
    return fd;
}

// How long until the server closed the connection (reading gives the end of the stream), within
// `limit`; nothing if it stayed open. Any answer bytes are collected into `answer`.
std::optional<Clock::duration> closed_within(int fd, Clock::duration limit, std::string* answer = nullptr) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Clock::now() - start;
        if (answer) answer->append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Whether `count` answers have arrived on the connection, read into `answer`, within `limit`, the
// connection still open.
bool answered_within(int fd, int count, Clock::duration limit, std::string* answer) {
    auto answers = [&] {
        int n = 0;
        for (auto at = answer->find("HTTP/1.1 "); at != std::string::npos; at = answer->find("HTTP/1.1 ", at + 1)) ++n;
        return n;
    };
    const auto start = Clock::now();
    while (answers() < count && Clock::now() - start < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        answer->append(buf, static_cast<std::size_t>(n));
    }
    return answers() >= count;
}

// Sends `request` on a new connection and returns everything until the server closes it.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    EXPECT_TRUE(closed_within(fd, 5s, &answer)) << "still open after: " << answer;
    ::close(fd);
    return answer;
}

// A chunked body's data, and whether the last chunk ended it.
std::pair<std::string, bool> unchunked(std::string_view body) {
    std::string data;
    while (true) {
        const auto eol = body.find("\r\n");
        if (eol == std::string_view::npos) return {data, false};
        const auto size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
        if (size == 0) return {data, body.substr(eol) == "\r\n\r\n"};
        if (body.size() < eol + 2 + size + 2) return {data, false};
        data.append(body.substr(eol + 2, size));
        body.remove_prefix(eol + 2 + size + 2);
    }
}

// GET `path`, with the key as its bearer token when one is given; the whole answer.
std::string get(std::uint16_t port, const std::string& path, const std::string& key = "") {
    const std::string auth = key.empty() ? "" : "Authorization: Bearer " + key + "\r\n";
    return ::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n");
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// While it lives, the log (standard output) goes to a file the test reads, without colour.
class CapturedLog {
public:
    CapturedLog() {
        std::fflush(stdout);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        log::setup_logging(false);
    }
    ~CapturedLog() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const {
        std::fflush(stdout);
        return test::read(file_);
    }
    // Whether `needle` is in the log within `limit`.
    bool shows(const std::string& needle, Clock::duration limit = 10s) const {
        for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
            if (text().find(needle) != std::string::npos) return true;
        }
        return text().find(needle) != std::string::npos;
    }

private:
    test::TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "log";
    test::ScopedEnv plain_{"NO_COLOR", "1"};
    int saved_ = ::dup(STDOUT_FILENO);
};

}  // namespace

TEST(LocalApiLimits, IdleAndTricklingClientsAreDropped) {
    LocalApi api({.idle = 400ms, .head = 400ms, .max_connections = 16});
    ASSERT_NE(api.port(), 0);

    // Connected and silent: closed after the idle limit, not before.
    const int idle = connect_to(api.port());
    const auto idle_closed = closed_within(idle, 5s);
    ASSERT_TRUE(idle_closed);
    EXPECT_GE(*idle_closed, 300ms);
    ::close(idle);

    // A head sent one byte every 100 ms never completes in time, although bytes keep coming.
    const int slow = connect_to(api.port());
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = Clock::now();
    bool cut = false;
    for (char c : head) {
        if (::send(slow, &c, 1, 0) != 1) {
            cut = true;
            break;
        }
        if (closed_within(slow, 100ms)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(Clock::now() - start, 2s);
    ::close(slow);

    // A client that asks in time is answered, and its connection is kept for the next request.
    const int quick = connect_to(api.port());
    const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string answer;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(::send(quick, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(answered_within(quick, i, 5s, &answer)) << "request " << i << ": " << answer;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    ::close(quick);
}

TEST(LocalApiLimits, ConnectionsBeyondTheCapAreRefusedAtOnce) {
    LocalApi api({.idle = 10s, .head = 10s, .max_connections = 2});
    ASSERT_NE(api.port(), 0);
    const int first = connect_to(api.port());
    const int second = connect_to(api.port());
    std::this_thread::sleep_for(100ms);  // both accepted and counted

    const int third = connect_to(api.port());
    const auto refused = closed_within(third, 2s);
    ASSERT_TRUE(refused);
    EXPECT_LT(*refused, 1s);
    ::close(third);
    EXPECT_FALSE(closed_within(first, 100ms));  // the held ones stay open

    // Once one leaves, a new client is served.
    // The slot is freed when the server sees the close, which may come after the next connection.
    ::close(first);
    std::string answer;
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        // Not `exchange`: a refusal here is expected, and only the last try counts.
        const int fd = connect_to(api.port());
        const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        answer.clear();
        if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()))
            closed_within(fd, 5s, &answer);
        ::close(fd);
        if (!answer.empty()) break;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    ::close(second);
}

// Requests whose form leaves room for two readings are answered 400 and the connection closed,
// not dropped without a word.
TEST(LocalApiRequests, MalformedRequestsGet400AndClose) {
    LocalApi api;
    ASSERT_NE(api.port(), 0);
    const std::string body = R"({"messages":[]})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"length and chunked",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"two lengths",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\nContent-Length: 3\r\n\r\n" + body},
        {"unknown version", "GET /health HTTP/2.7\r\nHost: x\r\n\r\n"},
        {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n"},
        {"no request line", "\x01\x02\x03 nonsense\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        const auto answer = exchange(api.port(), request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << name << ": " << answer;
        EXPECT_NE(answer.find("malformed HTTP request"), std::string::npos) << name;
    }
}

// A body up to the limit is read; one byte more is answered 413, naming the limit, and the
// connection closed.
TEST(LocalApiRequests, BodiesOverTheLimitGet413AndClose) {
    LocalApi api;
    ASSERT_NE(api.port(), 0);
    for (const std::size_t size : {server::kMaxChatBody, server::kMaxChatBody + 1}) {
        const auto answer = exchange(api.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                     std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
                                                     std::string(size, 'x'));
        if (size == server::kMaxChatBody) {
            EXPECT_EQ(answer.find(" 413 "), std::string::npos) << answer;
            continue;
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nrequest body larger than 2 MiB")) << answer;
    }
}

// An HTTP/1.0 client cannot read chunks: a streamed answer comes as plain bytes ended by the close.
TEST(LocalApiRequests, StreamsToHttp10ClientsEndWithTheConnection) {
    test::RawServer backend(
        {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
         {"2e\r\ndata: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n\r\n", 20ms},
         {"e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n", 20ms}});
    std::string base = backend.url();
    base.pop_back();  // the API appends its own paths to the server's base URL
    LocalApi api({}, base);
    ASSERT_NE(api.port(), 0);
    const std::string body = R"({"stream":true,"messages":[]})";
    const auto answer = exchange(api.port(), "POST /v1/chat/completions HTTP/1.0\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    const auto head = answer.substr(0, split);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(answer.substr(split + 4), "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
}

// The relayed answer ends at [DONE] and the empty line after it, as the coordinator's does: the
// client gets the last chunk at once although the server keeps its body open, nothing the server
// sends after [DONE] goes on or is counted, and "data:" needs no space to be read.
TEST(LocalApiRequests, StreamsEndAtDone) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto chunk = [](const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); };
    const std::string a = R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})";
    const std::string b = R"({"choices":[{"index":0,"delta":{"content":"b"},"finish_reason":null}]})";
    struct Case {
        std::string label;
        std::vector<test::RawServer::Piece> pieces;
        std::string body;  // the relayed events, unchunked
    };
    const Case cases[] = {
        {"[DONE], then the body stays open",
         {{head + chunk("data: " + a + "\n\n") + chunk("data: [DONE]\n\n")}, {""}},
         "data: " + a + "\n\ndata: [DONE]\n\n"},
        {"[DONE] without its empty line, then silence",
         {{head + chunk("data: " + a + "\r\n\r\ndata: [DONE]\r\n")}, {""}},
         "data: " + a + "\r\n\r\ndata: [DONE]\r\n\n"},
        {"events after [DONE]",
         {{head + chunk("data: " + a + "\n\ndata: [DONE]\n\ndata: " + b + "\n\n"), 0ms},
          {chunk("data: " + b + "\n\n") + "0\r\n\r\n", 50ms}},
         "data: " + a + "\n\ndata: [DONE]\n\n"},
        {"data lines without the space",
         {{head + chunk("data:" + a + "\n\n") + chunk("data:[DONE]\n\n") + "0\r\n\r\n"}},
         "data:" + a + "\n\ndata:[DONE]\n\n"},
    };
    const std::string request = R"({"stream":true,"messages":[]})";
    for (const auto& c : cases) {
        test::RawServer backend(c.pieces);
        std::string base = backend.url();
        base.pop_back();  // the API appends its own paths to the server's base URL
        LocalApi api({}, base, 20s);
        ASSERT_NE(api.port(), 0);
        auto& node = metrics::node();
        const auto completed = node.requests[0].value(), tokens = node.completion_tokens.value();
        const auto answer = exchange(api.port(),
                                     "POST /v1/chat/completions HTTP/1.1\r\nConnection: close\r\n"
                                     "Content-Length: " +
                                         std::to_string(request.size()) + "\r\n\r\n" + request);
        const auto split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << c.label << ": " << answer;
        EXPECT_EQ(unchunked(std::string_view(answer).substr(split + 4)), std::pair(c.body, true)) << c.label;
        // Counted once the last chunk is out: completed, with the one delta before [DONE].
        for (const auto until = Clock::now() + 5s; node.requests[0].value() == completed && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(node.requests[0].value() - completed, 1u) << c.label;
        EXPECT_EQ(node.completion_tokens.value() - tokens, 1u) << c.label;
        if (c.pieces.back().bytes.empty()) {
            // The server's connection is closed, not kept for another request with a body still open.
            for (const auto until = Clock::now() + 5s; !backend.client_closed() && Clock::now() < until;)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(backend.client_closed()) << c.label;
        }
    }
}
// Paused, /health says why only when there is no key: with one it is the one route open to
// anyone, and says just "paused". Key holders still learn why on the /v1/ routes.
TEST(LocalApiKey, WithAKeyHealthSaysOnlyPaused) {
    metrics::node().pause("in use");
    struct Resume {
        ~Resume() { metrics::node().resume(); }
    } resume;
    const struct {
        std::optional<std::string> key;
        std::string health;
    } cases[] = {{std::nullopt, "paused: in use"}, {"sekret", "paused"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.value_or("no key"));
        LocalApi api({}, "http://127.0.0.1:9", 300s, c.key);
        ASSERT_NE(api.port(), 0);
        const auto health = get(api.port(), "/health");
        EXPECT_EQ(health.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << health;
        EXPECT_NE(health.find("\r\nRetry-After: 60\r\n"), std::string::npos) << health;
        EXPECT_TRUE(health.ends_with("\r\n\r\n" + c.health)) << health;
        const auto models = get(api.port(), "/v1/models", c.key.value_or(""));
        EXPECT_EQ(models.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << models;
        EXPECT_NE(models.find("This node is paused: in use. Try again later."), std::string::npos) << models;
        if (c.key) {
            EXPECT_EQ(get(api.port(), "/v1/models").rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
        }
    }
}

// A client sending nothing but refused requests gets one warning a window, with the line the
// refusal always had, and a count of the rest when the window ends; then a new window starts.
TEST(LocalApiKey, RefusalsAreOneWarningAndACountAWindow) {
    const CapturedLog captured;
    LocalApi api({.refusal_window = 2s}, "http://127.0.0.1:9", 300s, "sekret");
    ASSERT_NE(api.port(), 0);
    const std::string warning = " WARN tolvi_provider::server: Refused GET /v1/models: missing or wrong API key\n";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(api.port(), "/v1/models").rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_EQ(get(api.port(), "/v1/models", "sekret").rfind("HTTP/1.1 502 ", 0), 0u);  // no server behind it
    EXPECT_TRUE(
        captured.shows(" WARN tolvi_provider::server: Refused 19 more requests in the last 2s: missing or wrong "
                       "API key\n"))
        << captured.text();
    EXPECT_EQ(count_of(captured.text(), warning), 1u) << captured.text();

    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(api.port(), "/v1/nothing").rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_TRUE(captured.shows("Refused 2 more requests in the last 2s")) << captured.text();
    EXPECT_EQ(count_of(captured.text(),
                       " WARN tolvi_provider::server: Refused GET /v1/nothing: missing or wrong API key\n"),
              1u)
        << captured.text();
    EXPECT_EQ(count_of(captured.text(), warning), 1u) << captured.text();
}
