#include "net/http_client.h"

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <type_traits>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/completion.h"
#include "net/tls.h"

namespace tolvi::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
        return "operation timed out";
    }
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset by peer";
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return "connection closed before message completed";
    }
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
        return "TLS error: " + ec.message();
    }
    return ec.message();
}

Error request_error(const std::string& url, const std::string& reason) {
    return Error(fmt::format("error sending request for url ({}): {}", url, reason));
}

Error body_error(const std::string& reason) { return Error(fmt::format("error reading response body: {}", reason)); }

}  // namespace

Result<Url> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail(fmt::format("invalid URL '{}': {}", text, parsed.error().message()));
    const auto& u = *parsed;
    Url url;
    url.scheme = std::string(u.scheme());
    for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::uint16_t default_port;
    if (url.scheme == "http" || url.scheme == "ws") {
        default_port = 80;
    } else if (url.scheme == "https" || url.scheme == "wss") {
        default_port = 443;
    } else {
        return fail(fmt::format("invalid URL '{}': unsupported scheme '{}'", text, url.scheme));
    }
    if (!u.has_authority() || u.encoded_host().empty()) return fail(fmt::format("invalid URL '{}': empty host", text));
    // An IPvFuture literal ("[v1.x]") names no address this node could connect to.
    if (u.host_type() == boost::urls::host_type::ipvfuture) {
        return fail(fmt::format("invalid URL '{}': unsupported host", text));
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        url.host = u.host_ipv6_address().to_string();
    } else {
        url.host = std::string(u.encoded_host());
    }
    if (u.has_port()) {
        const auto port = u.port();
        if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
            return fail(fmt::format("invalid URL '{}': invalid port number", text));
        }
        url.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    } else {
        url.port = default_port;
    }
    url.target = std::string(u.encoded_path());
    // After an authority the path is empty or starts with '/'; Boost.URL 1.81 also takes
    // "h:810x" as port 810 followed by the path "x".
    if (!url.target.empty() && url.target.front() != '/') {
        return fail(fmt::format("invalid URL '{}': invalid port number", text));
    }
    if (url.target.empty()) url.target = "/";
    if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
    return url;
}

std::string host_header(const Url& url) {
    const bool default_port = url.port == (url.tls() ? 443 : 80);
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host += ":" + std::to_string(url.port);
    return host;
}

Result<std::shared_ptr<ssl::context>> client_tls_context() {
    try {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        tls->set_default_verify_paths();
        tls->set_verify_mode(ssl::verify_peer);
        return tls;
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

std::string status_text(unsigned code) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(code));
    if (reason.empty() || reason == "<unknown-status>") return std::to_string(code);
    return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

namespace {

// Reads are sized for an answer streamed in many small events: whatever has arrived, up to this.
constexpr std::size_t kReadSize = 64u << 10;

// A connection with the memory its exchanges read into, kept together so a reused connection
// allocates nothing.
struct Connection {
    explicit Connection(beast::tcp_stream s) : stream(std::move(s)), portion(new char[kReadSize]) {
        buffer.reserve(kReadSize);
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::unique_ptr<char[]> portion;  // the body portion handed to the reader
};

// Idle plain-HTTP connections of one runtime, kept for the next request to the same host and
// port. It lives and dies with the runtime its sockets belong to, so a client that outlives the
// runtime (a static one) holds no socket. Only a connection whose response was read to its end,
// with nothing after it, comes back here; one the server has closed meanwhile is found out
// before it is handed on.
class ConnectionPool final : public asio::execution_context::service {
public:
    using key_type = ConnectionPool;
    static inline asio::execution_context::id id;

    explicit ConnectionPool(asio::execution_context& context) : service(context) {}

    static ConnectionPool& of(const asio::any_io_executor& ex) {
        return asio::use_service<ConnectionPool>(asio::query(ex, asio::execution::context));
    }

    std::unique_ptr<Connection> take(const std::string& key) {
        while (auto idle = take_idle(key)) {
            if (still_open(idle->stream.socket())) return idle;
        }
        return nullptr;
    }

    void give(const std::string& key, std::unique_ptr<Connection> connection) {
        connection->stream.expires_never();
        std::lock_guard lock(mutex_);
        if (idle_.size() >= kMaxIdle) idle_.pop_front();
        idle_.push_back({key, std::move(connection), Clock::now()});
    }

private:
    static constexpr std::size_t kMaxIdle = 64;
    // Under uvicorn's own 5 s (vllm-mlx), so a kept connection is never taken in the moment the
    // server closes it.
    static constexpr auto kMaxIdleTime = std::chrono::seconds(4);

    struct Idle {
        std::string key;
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };

    void shutdown() override {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }

    // The most recently used connection to the key that has not sat idle too long.
    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Given in the order of their time, so the ones idle too long are at the front.
        while (!idle_.empty() && now - idle_.front().since > kMaxIdleTime) idle_.pop_front();
        for (auto it = idle_.end(); it != idle_.begin();) {
            if ((--it)->key != key) continue;
            auto found = std::move(it->connection);
            idle_.erase(it);
            return found;
        }
        return nullptr;
    }

    // An idle connection has nothing to read: a closed one reads as the end of the stream (or an
    // error), and bytes nobody asked for mean it cannot be trusted either.
    static bool still_open(tcp::socket& socket) {
        char byte;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::mutex mutex_;
    std::list<Idle> idle_;  // the most recently given last
};

}  // namespace

struct HttpClient::Shared {
    Options options;
    std::shared_ptr<ssl::context> tls;
};

struct Response::Impl {
    virtual ~Impl() = default;
    virtual asio::awaitable<Result<std::optional<std::string_view>>> read_some() = 0;
    virtual bool complete() const = 0;
    virtual bool body_waiting() const = 0;
    unsigned status = 0;
    Headers headers;
};

namespace {

void set_deadline(beast::tcp_stream& s, std::optional<Clock::time_point> deadline,
                  std::optional<std::chrono::milliseconds> stall = std::nullopt) {
    if (stall) {
        const auto quiet = Clock::now() + *stall;
        s.expires_at(deadline ? std::min(*deadline, quiet) : quiet);
    } else if (deadline) {
        s.expires_at(*deadline);
    } else {
        s.expires_never();
    }
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
    return beast::get_lowest_layer(s);
}

// A response being read. Over plain HTTP it holds a Connection, which goes back to the pool once
// the response has been read to its end; over TLS the stream and its memory are its own.
template <class Stream>
struct ResponseImpl final : Response::Impl {
    static constexpr bool kPlain = std::is_same_v<Stream, std::unique_ptr<Connection>>;

    ResponseImpl(Stream&& s, std::optional<Clock::time_point> d, std::optional<std::chrono::milliseconds> quiet)
        : stream(std::move(s)), deadline(d), stall(quiet) {
        parser.body_limit(boost::none);
        if constexpr (!kPlain) {
            own_buffer.reserve(kReadSize);
            own_portion.reset(new char[kReadSize]);
        }
    }

    auto& io() {
        if constexpr (kPlain) {
            return stream->stream;
        } else {
            return stream;
        }
    }
    beast::flat_buffer& buffer() {
        if constexpr (kPlain) {
            return stream->buffer;
        } else {
            return own_buffer;
        }
    }
    char* portion() {
        if constexpr (kPlain) {
            return stream->portion.get();
        } else {
            return own_portion.get();
        }
    }

    ~ResponseImpl() override { keep_connection(); }

    bool complete() const override { return parser.is_done(); }
    bool body_waiting() const override {
        if constexpr (kPlain) {
            return stream->buffer.size() > 0;
        } else {
            return own_buffer.size() > 0;
        }
    }

    asio::awaitable<Result<std::optional<std::string_view>>> read_some() override {
        if (held_back) co_return fail(body_error(describe(held_back)));
        while (!parser.is_done()) {
            parser.get().body().data = portion();
            parser.get().body().size = kReadSize;
            set_deadline(lowest(io()), deadline, stall);
            // read_some returns as soon as the parser made progress, so a portion is handed on
            // when it arrives rather than when the buffer is full.
            auto [ec, n] = co_await http::async_read_some(io(), buffer(), parser, kTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(body_error(describe(ec)));
            take_buffered();
            const std::size_t got = kReadSize - parser.get().body().size;
            if (got > 0) co_return std::optional<std::string_view>(std::string_view(portion(), got));
        }
        // Not before: the last portion lives in the connection's memory until the reader asks again.
        keep_connection();
        co_return std::optional<std::string_view>();
    }

    // A read stops at the end of one chunk; the chunks already received follow it into the same
    // portion, without waiting for anything more from the socket (a parser in eager mode would
    // wait for the next chunk's header, holding back one that is complete).
    void take_buffered() {
        auto& in = buffer();
        while (!parser.is_done() && in.size() > 0 && parser.get().body().size > 0) {
            beast::error_code ec;
            const std::size_t used = parser.put(in.data(), ec);
            in.consume(used);
            // A fault is reported by the next read; what has been taken so far is handed on now.
            if (ec && ec != http::error::need_more && ec != http::error::need_buffer) held_back = ec;
            if (ec || used == 0) break;
        }
    }

    // The whole response has been read: the connection can carry the next request, unless the
    // server said otherwise or sent more than was asked for.
    void keep_connection() {
        if constexpr (kPlain) {
            if (pool && parser.is_done() && parser.keep_alive() && stream->buffer.size() == 0) {
                pool->give(pool_key, std::move(stream));
            }
            pool = nullptr;
        }
    }

    Stream stream;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> stall;
    http::response_parser<http::buffer_body> parser;
    beast::flat_buffer own_buffer;
    std::unique_ptr<char[]> own_portion;
    boost::system::error_code held_back;  // a fault found after a portion was taken
    ConnectionPool* pool = nullptr;       // plain HTTP only
    std::string pool_key;
};

// Where the request failed: a request that never left can be sent again on another connection.
struct Attempt {
    bool nothing_sent = false;
};

template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream stream, const Url& url, const Request& request,
                                           std::optional<Clock::time_point> deadline, Attempt& attempt,
                                           ConnectionPool* pool = nullptr) {
    http::request<http::string_body> req{http::string_to_verb(request.method), url.target, 11};
    req.set(http::field::host, host_header(url));
    req.set(http::field::user_agent, "tolvi-provider");
    req.set(http::field::accept, "*/*");
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        req.body() = request.body;
        req.prepare_payload();
    }

    auto impl = std::make_unique<ResponseImpl<Stream>>(std::move(stream), deadline, request.stall);
    set_deadline(lowest(impl->io()), deadline);
    auto [wec, wn] = co_await http::async_write(impl->io(), req, kTuple);
    if (wec) {
        attempt.nothing_sent = wn == 0;
        co_return fail(request_error(request.url, describe(wec)));
    }

    if (pool) {
        impl->pool = pool;
        impl->pool_key = host_header(url);
    }
    set_deadline(lowest(impl->io()), deadline, request.stall);
    auto [rec, rn] = co_await http::async_read_header(impl->io(), impl->buffer(), impl->parser, kTuple);
    if (rec) co_return fail(request_error(request.url, describe(rec)));
    const auto& head = impl->parser.get();
    impl->status = head.result_int();
    for (const auto& field : head) {
        impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return Response(std::move(impl));
}

}  // namespace

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return impl_->status; }
std::string Response::status_text() const { return net::status_text(impl_->status); }

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : impl_->headers) {
        if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string_view>>> Response::read_some() { return impl_->read_some(); }
bool Response::complete() const { return impl_->complete(); }
bool Response::body_waiting() const { return impl_->body_waiting(); }

asio::awaitable<Result<std::string>> Response::read_all(std::size_t limit) {
    std::string body;
    while (true) {
        auto part = co_await impl_->read_some();
        if (!part) co_return fail(std::move(part.error()));
        if (!*part) break;
        if (body.size() + (*part)->size() > limit) co_return fail(body_error("body exceeds the size limit"));
        body += **part;
    }
    co_return body;
}

namespace {

// A TCP connection to the URL's host. An address needs no name resolution; a name is resolved
// with the request's deadline, which a timer enforces since resolution has no limit of its own.
asio::awaitable<Result<beast::tcp_stream>> connect(const asio::any_io_executor& ex, const Url& url,
                                                   const Request& request, std::optional<Clock::time_point> deadline) {
    beast::tcp_stream stream(ex);
    set_deadline(stream, deadline);
    boost::system::error_code literal;
    const auto address = asio::ip::make_address(url.host, literal);
    if (!literal) {
        auto [cec] = co_await stream.async_connect(tcp::endpoint(address, url.port), kTuple);
        if (cec) co_return fail(request_error(request.url, describe(cec)));
        co_return std::move(stream);
    }

    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer guard(ex);
    if (deadline) {
        guard.expires_at(*deadline);
        guard.async_wait([resolver](boost::system::error_code ec) {
            if (!ec) resolver->cancel();
        });
    }
    auto [rec, endpoints] = co_await resolver->async_resolve(url.host, std::to_string(url.port), kTuple);
    guard.cancel();
    if (rec) {
        const bool timed_out = rec == asio::error::operation_aborted;
        co_return fail(request_error(request.url, timed_out ? "operation timed out"
                                                            : fmt::format("failed to resolve host '{}': {}", url.host,
                                                                          rec.message())));
    }
    set_deadline(stream, deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
    if (cec) co_return fail(request_error(request.url, describe(cec)));
    co_return std::move(stream);
}

}  // namespace

Result<HttpClient> HttpClient::create(Options options) {
    auto shared = std::make_shared<Shared>();
    shared->options = options;
    auto tls = client_tls_context();
    if (!tls) return fail(std::move(tls.error()).context("failed to set up the HTTP client's TLS configuration"));
    shared->tls = std::move(*tls);
    return HttpClient(std::move(shared));
}

asio::awaitable<Result<Response>> HttpClient::get(std::string url, Headers headers) const {
    return send(Request{"GET", std::move(url), std::move(headers), {}});
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) const {
    auto url = parse_url(request.url);
    if (!url) co_return fail(request_error(request.url, url.error().message()));
    if (url->scheme != "http" && url->scheme != "https") {
        co_return fail(request_error(request.url, "URL scheme is not http or https"));
    }
    if (http::string_to_verb(request.method) == http::verb::unknown) {
        co_return fail(request_error(request.url, "invalid method"));
    }

    auto ex = co_await asio::this_coro::executor;
    const auto deadline = shared_->options.timeout
                              ? std::optional<Clock::time_point>(Clock::now() + *shared_->options.timeout)
                              : std::nullopt;

    auto* pool = url->tls() ? nullptr : &ConnectionPool::of(ex);
    if (pool) {
        // A kept connection first; if it turns out closed before any of the request left, the
        // request goes once more on a new connection.
        if (auto kept = pool->take(host_header(*url))) {
            Attempt attempt;
            auto response = co_await exchange(std::move(kept), *url, request, deadline, attempt, pool);
            if (response || !attempt.nothing_sent) co_return response;
        }
    }

    auto connected = co_await connect(ex, *url, request, deadline);
    if (!connected) co_return fail(std::move(connected.error()));
    Attempt attempt;
    if (pool) {
        auto connection = std::make_unique<Connection>(std::move(*connected));
        co_return co_await exchange(std::move(connection), *url, request, deadline, attempt, pool);
    }

    beast::ssl_stream<beast::tcp_stream> tls(std::move(*connected), *shared_->tls);
    if (auto named = name_the_server(tls, url->host); !named)
        co_return fail(request_error(request.url, named.error().message()));
    set_deadline(lowest(tls), deadline);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(request_error(request.url, describe(hec)));
    co_return co_await exchange(std::move(tls), *url, request, deadline, attempt);
}

}  // namespace tolvi::net
