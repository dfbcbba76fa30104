// The HTTP client's reading of a response (net::HttpClient, net::Response): the head, then the
// body portion by portion (chunked, by length, or until the close), over a real connection.
//
// Input: one byte S, then the bytes a server on 127.0.0.1 answers a GET with before it closes.
// S = 0 writes them at once, otherwise in writes of S bytes (at most 16, the last with the rest)
// with a turn of the event loop between them, so the client meets them cut in different places.
//
// Whatever the bytes, the client ends (no hang, no crash) with what a single parser given all of
// them at once reads: a complete response with the same status, the same header fields in order
// and the same body; or a failure, exactly when that parser fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_check.h"
#include "net/http_client.h"

namespace {

using namespace tolvi;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Outcome {
    bool ok = false;  // the whole response was read
    unsigned status = 0;
    net::Headers headers;
    std::string body;
};

constexpr std::size_t kMaxWrites = 16;

// Reads one request head, answers with the given bytes in portions, then closes.
asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string_view bytes, std::size_t portion) {
    const auto ex = co_await asio::this_coro::executor;
    auto [aec, socket] = co_await acceptor.async_accept(kTuple);
    acceptor.close();
    if (aec) co_return;
    // Each portion leaves at once, not held back for the peer's acknowledgement.
    socket.set_option(tcp::no_delay(true));
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (rec) co_return;
        request.append(buf, n);
    }
    if (portion == 0) portion = bytes.size();
    std::size_t writes = 0;
    for (std::size_t at = 0; at < bytes.size(); at += portion) {
        // At most kMaxWrites portions; the last one takes the rest.
        if (++writes == kMaxWrites) portion = bytes.size();
        const std::string_view piece = bytes.substr(at, portion);
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), kTuple);
        if (wec || wn != piece.size()) co_return;
        co_await asio::post(ex, asio::use_awaitable);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

const net::HttpClient& client() {
    static const net::HttpClient c = [] {
        auto made = net::HttpClient::create();
        FUZZ_CHECK(made.has_value());
        return std::move(*made);
    }();
    return c;
}

// `want` is what the reference read; the client's header lookups must find its fields.
asio::awaitable<void> fetch(std::uint16_t port, const Outcome& want, Outcome& out) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    auto response = co_await client().get(url);
    if (!response) co_return;
    out.status = response->status();
    if (want.ok) {
        for (const auto& field : want.headers) {
            const std::string& name = field.first;
            // header() gives the first field of that name.
            std::optional<std::string> first;
            for (const auto& [n, v] : want.headers) {
                if (beast::iequals(n, name)) {
                    first = v;
                    break;
                }
            }
            FUZZ_CHECK(response->header(name) == first);
        }
    }
    while (true) {
        auto portion = co_await response->read_some();
        if (!portion) co_return;
        if (!*portion) break;
        out.body += **portion;
    }
    FUZZ_CHECK(response->complete());
    out.ok = true;
}

// One parser, all the bytes at once, then the end of the connection. The header fields are the
// head's, as the client reports them (trailers come later).
Outcome reference(std::string_view bytes) {
    Outcome out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    bool head = false;  // the head's fields are taken; the parser goes on eagerly
    while (!parser.is_done()) {
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec == http::error::need_more) ec = {};
        if (!head && parser.is_header_done()) {
            for (const auto& field : parser.get()) {
                out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            head = true;
            parser.eager(true);
            if (!ec) continue;
        }
        if (ec) break;
        if (used == 0 || bytes.empty()) {
            // Nothing more will come: the server closed the connection.
            if (!parser.is_done()) parser.put_eof(ec);
            break;
        }
    }
    // (Given no head at all, the parser calls the end of the connection the end of a message.)
    if (ec || !head || !parser.is_done()) return out;
    out.ok = true;
    out.status = parser.get().result_int();
    out.body = parser.get().body();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const std::size_t portion = input.byte();
    const std::string_view bytes = input.rest();

    const Outcome want = reference(bytes);
    Outcome got;
    {
        // A runtime of its own per input: its connection pool ends with it.
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto port = acceptor.local_endpoint().port();
        asio::co_spawn(io, answer(acceptor, bytes, portion), asio::detached);
        asio::co_spawn(io, fetch(port, want, got), asio::detached);
        io.run();
    }
    FUZZ_CHECK(got.ok == want.ok);
    if (want.ok) {
        FUZZ_CHECK(got.status == want.status);
        FUZZ_CHECK(got.body == want.body);
    }
    return 0;
}
