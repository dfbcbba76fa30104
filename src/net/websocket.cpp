#include "net/websocket.h"

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "net/tls.h"

namespace tolvi::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr auto kCloseTimeout = std::chrono::seconds(3);
constexpr auto kOpenLimit = std::chrono::seconds(30);

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream, not beast::ssl_stream: Boost 1.81 declares beast::ssl_stream's async_teardown
// twice with different constraints, which clang rejects as ambiguous.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

bool stream_ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == ssl::error::stream_truncated;
}

template <class Ws>
void configure(Ws& ws) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();  // no limit beyond the system's own
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(kMaxMessage);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
    }));
}

}  // namespace

struct WebSocket::Impl {
    explicit Impl(Strand s) : strand(std::move(s)) {}
    Strand strand;
    std::variant<std::monostate, PlainWs, TlsWs> ws;
    std::shared_ptr<ssl::context> tls;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
};

namespace {

// Pings, pongs and close frames are read inside a data read; each counts as hearing from the peer.
template <class Ws>
void listen_for_control_frames(Ws& ws, WebSocket::Impl* impl) {
    ws.control_callback([impl](websocket::frame_type, beast::string_view) {
        impl->last_heard = std::chrono::steady_clock::now();
    });
}

}  // namespace

const WebSocket::Strand& WebSocket::strand() const { return impl_->strand; }

asio::awaitable<Result<WebSocket>> WebSocket::connect(Strand strand, std::string url_text) {
    auto url = parse_url(url_text);
    if (!url) co_return fail(std::move(url.error()));
    if (url->scheme != "ws" && url->scheme != "wss") co_return fail(fmt::format("URL scheme is not ws or wss: {}", url_text));

    auto impl = std::make_shared<Impl>(strand);
    tcp::resolver resolver(strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(url->host, std::to_string(url->port), kTuple);
    if (rec) co_return fail(fmt::format("failed to resolve host '{}': {}", url->host, rec.message()));

    // Opening (TCP, TLS, the upgrade) has one deadline: a peer that accepts and never answers
    // must not hold the connection attempt for ever.
    beast::tcp_stream tcp_stream(strand);
    tcp_stream.expires_after(kOpenLimit);
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (cec) co_return fail(Error::from_code(cec));
    tcp_stream.socket().set_option(tcp::no_delay(true));

    const std::string host = host_header(*url);

    if (!url->tls()) {
        auto& ws = impl->ws.emplace<PlainWs>(std::move(tcp_stream));
        configure(ws);
        auto [hec] = co_await ws.async_handshake(host, url->target, kTuple);
        if (hec) co_return fail(Error(fmt::format("WebSocket handshake failed: {}", hec.message())));
        beast::get_lowest_layer(ws).expires_never();
        listen_for_control_frames(ws, impl.get());
        impl->last_heard = std::chrono::steady_clock::now();
        co_return WebSocket(std::move(impl));
    }

    auto tls = client_tls_context();
    if (!tls) co_return fail(std::move(tls.error()).context("failed to set up the TLS configuration"));
    impl->tls = std::move(*tls);
    auto& ws = impl->ws.emplace<TlsWs>(std::move(tcp_stream), *impl->tls);
    if (auto named = name_the_server(ws.next_layer(), url->host); !named) co_return fail(std::move(named.error()));
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tec) co_return fail(fmt::format("TLS error: {}", tec.message()));
    configure(ws);
    auto [hec] = co_await ws.async_handshake(host, url->target, kTuple);
    if (hec) co_return fail(Error(fmt::format("WebSocket handshake failed: {}", hec.message())));
    beast::get_lowest_layer(ws).expires_never();
    listen_for_control_frames(ws, impl.get());
    impl->last_heard = std::chrono::steady_clock::now();
    co_return WebSocket(std::move(impl));
}

asio::awaitable<Status> WebSocket::send_text(std::string text) {
    auto impl = impl_;
    auto write = [&](auto& ws) -> asio::awaitable<Status> {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
        if (ec) co_return fail(fmt::format("WebSocket send failed: {}", ec.message()));
        co_return Status{};
    };
    if (auto* p = std::get_if<PlainWs>(&impl->ws)) co_return co_await write(*p);
    if (auto* t = std::get_if<TlsWs>(&impl->ws)) co_return co_await write(*t);
    co_return fail("WebSocket is not connected");
}

asio::awaitable<Frame> WebSocket::read() {
    auto impl = impl_;
    auto read_one = [&](auto& ws) -> asio::awaitable<Frame> {
        impl->buffer.clear();
        auto [ec, n] = co_await ws.async_read(impl->buffer, kTuple);
        if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Closed, {}};
        if (ec && stream_ended(ec)) co_return Frame{Frame::Kind::Ended, {}};
        if (ec) co_return Frame{Frame::Kind::Failed, ec.message()};
        impl->last_heard = std::chrono::steady_clock::now();
        Frame f{ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(impl->buffer.data())};
        co_return f;
    };
    if (auto* p = std::get_if<PlainWs>(&impl->ws)) co_return co_await read_one(*p);
    if (auto* t = std::get_if<TlsWs>(&impl->ws)) co_return co_await read_one(*t);
    co_return Frame{Frame::Kind::Failed, "WebSocket is not connected"};
}

asio::awaitable<Status> WebSocket::ping() {
    auto impl = impl_;
    auto send_ping = [&](auto& ws) -> asio::awaitable<Status> {
        auto [ec] = co_await ws.async_ping({}, kTuple);
        if (ec) co_return fail(fmt::format("WebSocket ping failed: {}", ec.message()));
        co_return Status{};
    };
    if (auto* p = std::get_if<PlainWs>(&impl->ws)) co_return co_await send_ping(*p);
    if (auto* t = std::get_if<TlsWs>(&impl->ws)) co_return co_await send_ping(*t);
    co_return fail("WebSocket is not connected");
}

std::chrono::steady_clock::time_point WebSocket::last_heard() const { return impl_->last_heard; }

asio::awaitable<void> WebSocket::close() {
    auto impl = impl_;
    auto close_one = [&](auto& ws) -> asio::awaitable<void> {
        if (!ws.is_open()) co_return;
        // Closing must not wait for ever on a peer that never answers the close frame.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kCloseTimeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
        (void)ec;
    };
    if (auto* p = std::get_if<PlainWs>(&impl->ws)) co_await close_one(*p);
    if (auto* t = std::get_if<TlsWs>(&impl->ws)) co_await close_one(*t);
}

void WebSocket::abort() {
    boost::system::error_code ignored;
    if (auto* p = std::get_if<PlainWs>(&impl_->ws)) beast::get_lowest_layer(*p).socket().close(ignored);
    if (auto* t = std::get_if<TlsWs>(&impl_->ws)) beast::get_lowest_layer(*t).socket().close(ignored);
}

}  // namespace tolvi::net
