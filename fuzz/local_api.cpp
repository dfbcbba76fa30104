// The local API's request handling (server::serve_on): arbitrary bytes from a client, over a
// real connection to the API on 127.0.0.1, with an inference server in the same process.
//
// Input: one byte M, then what the client sends before it closes its sending side. M % 5 picks
// how the inference server behind the API answers a chat completion:
//   0 not there at all (the API's backend URL points at a closed port)
//   1 a JSON answer          2 an event stream, chunked, to its end
//   3 an event stream cut off inside a chunk     4 an error (500, text)
// /health and /v1/models get a small JSON answer whatever M says.
//
// Whatever the client sends, the API must end the exchange by itself (no hang: nothing here
// waits for a timer, so a wait for one is a libFuzzer timeout), and what it writes back must be a
// sequence of well-formed HTTP/1.x responses with the statuses it uses; only an answer cut off
// by the inference server (mode 3) may end inside a response.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_check.h"
#include "server/server.h"

namespace {

using namespace tolvi;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Mode { Unreachable, Json, Stream, CutStream, Error };
constexpr int kModes = 5;

constexpr std::string_view kEvent =
    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"h\xc3\xa9llo \"},\"finish_reason\":null}]}\n\n";
// The event that ends the answer: without one, the API takes the stream for a cut-off answer.
constexpr std::string_view kLastEvent =
    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

std::string chunk(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

std::string canned(Mode mode, std::string_view target) {
    if (target != "/v1/chat/completions") {
        const std::string body = R"({"status":"ok","object":"list","data":[{"id":"m","object":"model"}]})";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    switch (mode) {
        case Mode::Json: {
            const std::string body =
                R"({"id":"chatcmpl-2","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
                R"("content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})";
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }
        case Mode::Stream:
        case Mode::CutStream: {
            std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
            out += chunk(kEvent) + chunk(kEvent);
            if (mode == Mode::CutStream) return out + chunk(kEvent).substr(0, 40);
            return out + chunk(kLastEvent) + chunk("data: [DONE]\n\n") + "0\r\n\r\n";
        }
        case Mode::Error:
        case Mode::Unreachable: break;
    }
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
           "Connection: close\r\n\r\nmodel failed";
}

// The inference server: one request per connection, answered as the current mode says.
struct Backend {
    Mode mode = Mode::Json;
};

asio::awaitable<void> backend_exchange(tcp::socket socket, std::shared_ptr<Backend> backend) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(socket, buffer, req, kTuple);
    if (rec) co_return;
    const std::string reply = canned(backend->mode, req.target());
    co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> backend_accept(tcp::acceptor& acceptor, std::shared_ptr<Backend> backend) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), backend_exchange(std::move(socket), backend), asio::detached);
    }
}

// The API and everything behind it, started once for the whole run on one runtime.
struct World {
    asio::io_context io;
    tcp::acceptor backend_acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<Backend> backend = std::make_shared<Backend>();
    std::uint16_t api_port = 0;          // the API in front of the in-process inference server
    std::uint16_t unreachable_port = 0;  // an API whose inference server is not there

    World() {
        asio::co_spawn(io, backend_accept(backend_acceptor, backend), asio::detached);
        const std::string backend_url = "http://127.0.0.1:" + std::to_string(backend_acceptor.local_endpoint().port());
        // Port 1 on the loopback address: nothing listens there, the connection is refused.
        start(backend_url, api_port);
        start("http://127.0.0.1:1", unreachable_port);
    }

    void start(const std::string& backend_url, std::uint16_t& port) {
        asio::co_spawn(io,
                       server::serve_on("127.0.0.1", 0, proxy::Target{backend_url, "m"},
                                        [&port](std::uint16_t p) { port = p; }),
                       asio::detached);
        while (port == 0) io.run_one();
    }
};

World& world() {
    static World w;
    return w;
}

// Sends everything, closes the sending side, reads until the API closes.
asio::awaitable<void> client(std::uint16_t port, std::string_view request, std::string& reply, bool& done) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
    FUZZ_CHECK(!cec);
    co_await asio::async_write(socket, asio::buffer(request.data(), request.size()), kTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char buf[16384];
    while (reply.size() < (4u << 20)) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        reply.append(buf, n);
        if (rec) break;
    }
    done = true;
}

// The statuses the API answers with: its own, and those the inference server here uses.
const std::set<unsigned> kStatuses = {200, 400, 404, 405, 413, 500, 502, 503};

void check_reply(std::string_view reply, Mode mode) {
    while (!reply.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.eager(true);
        beast::error_code ec;
        while (!parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(reply.data(), reply.size()), ec);
            reply.remove_prefix(used);
            if (ec == http::error::need_more) ec = {};
            if (ec) break;
            if (used == 0 || reply.empty()) {
                // Nothing more will come: the API closed the connection.
                if (!parser.is_done()) parser.put_eof(ec);
                break;
            }
        }
        if (ec || !parser.is_done()) {
            if (mode != Mode::CutStream) std::fprintf(stderr, "malformed answer: %s\n", ec.message().c_str());
            FUZZ_CHECK(mode == Mode::CutStream);
            return;
        }
        const auto status = parser.get().result_int();
        if (!kStatuses.contains(status)) std::fprintf(stderr, "unexpected status %u\n", status);
        FUZZ_CHECK(kStatuses.contains(status));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const auto mode = static_cast<Mode>(input.byte() % kModes);
    World& w = world();
    w.backend->mode = mode;

    std::string reply;
    bool done = false;
    const std::uint16_t port = mode == Mode::Unreachable ? w.unreachable_port : w.api_port;
    asio::co_spawn(w.io, client(port, input.rest(), reply, done), asio::detached);
    while (!done) w.io.run_one();
    check_reply(reply, mode);
    return 0;
}
