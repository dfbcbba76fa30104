#include "net/websocket.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <openssl/rand.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/completion.h"
#include "net/http_client.h"
#include "net/tls.h"

namespace tolvi::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxMessage = 64u << 20;
constexpr auto kCloseTimeout = std::chrono::seconds(3);
constexpr auto kOpenLimit = std::chrono::seconds(30);

// The layer below the WebSocket: reads pass through; writes are ordered between the WebSocket's
// own (its messages, pongs and close frames) and batches of frames written straight to the
// stream, so the two never interleave on the wire. Everything runs on the connection's strand.
template <class Next>
class WriteGate {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...), turn_(next_.get_executor()) {
        turn_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // The WebSocket's writes wait while a batch is being written.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    if (batch_writing_) {
                        turn_.async_wait(std::move(self));
                        return;
                    }
                    started = true;
                    ++writing_;
                    next_.async_write_some(buffers, std::move(self));
                    return;
                }
                if (--writing_ == 0) turn_.cancel();
                self.complete(ec, n);
            },
            token, next_);
    }

    // A whole batch, once no write of the WebSocket's is under way.
    asio::awaitable<boost::system::error_code> write_batch(asio::const_buffer bytes) {
        while (writing_ > 0 || batch_writing_) co_await turn_.async_wait(kTuple);
        batch_writing_ = true;
        auto [ec, n] = co_await asio::async_write(next_, bytes, kTuple);
        batch_writing_ = false;
        turn_.cancel();
        co_return ec;
    }

private:
    Next next_;
    asio::steady_timer turn_;  // never expires; cancelled to wake whoever waits for a turn
    int writing_ = 0;          // the WebSocket's writes under way
    bool batch_writing_ = false;
};

// Closing the WebSocket closes what lies below the gate.
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& stream, boost::system::error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

using PlainWs = websocket::stream<WriteGate<beast::tcp_stream>>;
// Asio's TLS stream, not beast::ssl_stream: Boost 1.81 declares beast::ssl_stream's async_teardown
// twice with different constraints, which clang rejects as ambiguous.
using TlsWs = websocket::stream<WriteGate<ssl::stream<beast::tcp_stream>>>;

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
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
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
    ws.control_callback(
        [impl](websocket::frame_type, beast::string_view) { impl->last_heard = std::chrono::steady_clock::now(); });
}

// `f` called with the connection's stream, plain or TLS, and what it returns; nothing when there
// is no connection. Each operation is written once, for either stream.
template <class F>
auto with_stream(WebSocket::Impl& impl, F&& f) -> std::optional<decltype(f(std::declval<PlainWs&>()))> {
    if (auto* p = std::get_if<PlainWs>(&impl.ws)) return f(*p);
    if (auto* t = std::get_if<TlsWs>(&impl.ws)) return f(*t);
    return std::nullopt;
}

// The end of opening, on a stream that is connected (and past its TLS handshake): the WebSocket
// upgrade, then no deadline, and the peer counted as heard from.
template <class Ws>
asio::awaitable<Status> upgrade(Ws& ws, WebSocket::Impl& impl, const std::string& host, const std::string& target) {
    configure(ws);
    auto [hec] = co_await ws.async_handshake(host, target, kTuple);
    if (hec) co_return fail(Error(fmt::format("WebSocket handshake failed: {}", hec.message())));
    beast::get_lowest_layer(ws).expires_never();
    listen_for_control_frames(ws, &impl);
    impl.last_heard = std::chrono::steady_clock::now();
    co_return Status{};
}

}  // namespace

const WebSocket::Strand& WebSocket::strand() const { return impl_->strand; }

asio::awaitable<Result<WebSocket>> WebSocket::connect(Strand strand, std::string url_text) {
    auto url = parse_url(url_text);
    if (!url) co_return fail(std::move(url.error()));
    if (url->scheme != "ws" && url->scheme != "wss")
        co_return fail(fmt::format("URL scheme is not ws or wss: {}", url_text));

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
        if (auto up = co_await upgrade(ws, *impl, host, url->target); !up) co_return fail(std::move(up.error()));
        co_return WebSocket(std::move(impl));
    }

    auto tls = client_tls_context();
    if (!tls) co_return fail(std::move(tls.error()).context("failed to set up the TLS configuration"));
    impl->tls = std::move(*tls);
    auto& ws = impl->ws.emplace<TlsWs>(std::move(tcp_stream), *impl->tls);
    auto& tls_stream = ws.next_layer().next_layer();
    if (auto named = name_the_server(tls_stream, url->host); !named) co_return fail(std::move(named.error()));
    auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
    if (tec) co_return fail(fmt::format("TLS error: {}", tec.message()));
    if (auto up = co_await upgrade(ws, *impl, host, url->target); !up) co_return fail(std::move(up.error()));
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
    auto sent = with_stream(*impl, write);
    if (!sent) co_return fail("WebSocket is not connected");
    co_return co_await std::move(*sent);
}

asio::awaitable<Status> WebSocket::send_frames(const TextFrames& frames) {
    auto impl = impl_;
    auto write = [&](auto& ws) -> asio::awaitable<Status> {
        // After a close frame (ours, or the answer to the peer's) nothing more may follow.
        if (!ws.is_open()) co_return fail("WebSocket send failed: the WebSocket is closing");
        auto ec = co_await ws.next_layer().write_batch(asio::buffer(frames.bytes()));
        if (ec) co_return fail(fmt::format("WebSocket send failed: {}", ec.message()));
        co_return Status{};
    };
    if (frames.count() == 0) co_return Status{};
    auto sent = with_stream(*impl, write);
    if (!sent) co_return fail("WebSocket is not connected");
    co_return co_await std::move(*sent);
}

TextFrames::TextFrames() = default;

// RFC 6455 wants mask keys from a strong source of entropy: one who could predict them could
// choose what a proxy on the way reads. They come from the system's secure generator, a batch at
// a time so a frame costs no call into it; should that fail, from the system's random device.
std::uint32_t TextFrames::mask_key() {
    if (next_key_ == keys_.size()) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(sizeof keys_)) != 1) {
            std::random_device device;
            for (auto& k : keys_) k = device();
        }
        next_key_ = 0;
    }
    return keys_[next_key_++];
}

void TextFrames::finish(std::size_t start) {
    const std::uint32_t key = mask_key();

    const std::size_t length = bytes_.size() - start - kMaxHeader;
    unsigned char header[kMaxHeader];
    std::size_t h = 0;
    header[h++] = 0x81;  // FIN, text
    if (length < 126) {
        header[h++] = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        header[h++] = 0x80 | 126;
        header[h++] = static_cast<unsigned char>(length >> 8);
        header[h++] = static_cast<unsigned char>(length);
    } else {
        header[h++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[h++] = static_cast<unsigned char>(std::uint64_t{length} >> shift);
    }
    unsigned char mask[4];
    std::memcpy(mask, &key, 4);
    std::memcpy(header + h, mask, 4);
    h += 4;

    // The header goes right before the payload; the payload moves up over the unused room.
    char* frame = bytes_.data() + start;
    std::memmove(frame + h, frame + kMaxHeader, length);
    std::memcpy(frame, header, h);
    bytes_.resize(start + h + length);

    unsigned char* payload = reinterpret_cast<unsigned char*>(frame + h);
    std::size_t i = 0;
    std::uint64_t wide;
    unsigned char pattern[8];
    for (std::size_t k = 0; k < 8; ++k) pattern[k] = mask[k % 4];
    std::memcpy(&wide, pattern, 8);
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, payload + i, 8);
        word ^= wide;
        std::memcpy(payload + i, &word, 8);
    }
    for (; i < length; ++i) payload[i] ^= mask[i % 4];
    ++count_;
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
    auto got = with_stream(*impl, read_one);
    if (!got) co_return Frame{Frame::Kind::Failed, "WebSocket is not connected"};
    co_return co_await std::move(*got);
}

asio::awaitable<Status> WebSocket::ping() {
    auto impl = impl_;
    auto send_ping = [&](auto& ws) -> asio::awaitable<Status> {
        auto [ec] = co_await ws.async_ping({}, kTuple);
        if (ec) co_return fail(fmt::format("WebSocket ping failed: {}", ec.message()));
        co_return Status{};
    };
    auto sent = with_stream(*impl, send_ping);
    if (!sent) co_return fail("WebSocket is not connected");
    co_return co_await std::move(*sent);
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
    if (auto closing = with_stream(*impl, close_one)) co_await std::move(*closing);
}

void WebSocket::abort() {
    (void)with_stream(*impl_, [](auto& ws) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        return true;
    });
}

}  // namespace tolvi::net
