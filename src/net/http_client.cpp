#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/tls.h"

namespace tolvi::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

struct HttpClient::Shared {
    Options options;
    std::shared_ptr<ssl::context> tls;
};

struct Response::Impl {
    virtual ~Impl() = default;
    virtual asio::awaitable<Result<std::optional<std::string>>> read_some() = 0;
    unsigned status = 0;
    Headers headers;
};

namespace {

void set_deadline(beast::tcp_stream& s, std::optional<Clock::time_point> deadline) {
    if (deadline) {
        s.expires_at(*deadline);
    } else {
        s.expires_never();
    }
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
    return beast::get_lowest_layer(s);
}

template <class Stream>
struct ResponseImpl final : Response::Impl {
    ResponseImpl(Stream&& s, std::optional<Clock::time_point> d) : stream(std::move(s)), deadline(d) {
        parser.body_limit(boost::none);
    }

    asio::awaitable<Result<std::optional<std::string>>> read_some() override {
        char chunk[16384];
        while (!parser.is_done()) {
            parser.get().body().data = chunk;
            parser.get().body().size = sizeof chunk;
            set_deadline(lowest(stream), deadline);
            // read_some returns as soon as the parser made progress, so a portion is handed on
            // when it arrives rather than when the buffer is full.
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(body_error(describe(ec)));
            const std::size_t got = sizeof chunk - parser.get().body().size;
            if (got > 0) co_return std::optional<std::string>(std::string(chunk, got));
        }
        co_return std::optional<std::string>();
    }

    Stream stream;
    std::optional<Clock::time_point> deadline;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream stream, const Url& url, const Request& request,
                                           std::optional<Clock::time_point> deadline) {
    http::request<http::string_body> req{http::string_to_verb(request.method), url.target, 11};
    req.set(http::field::host, host_header(url));
    req.set(http::field::user_agent, "tolvi-provider");
    req.set(http::field::accept, "*/*");
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        req.body() = request.body;
        req.prepare_payload();
    }

    set_deadline(lowest(stream), deadline);
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    if (wec) co_return fail(request_error(request.url, describe(wec)));

    auto impl = std::make_unique<ResponseImpl<Stream>>(std::move(stream), deadline);
    set_deadline(lowest(impl->stream), deadline);
    auto [rec, rn] = co_await http::async_read_header(impl->stream, impl->buffer, impl->parser, kTuple);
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

asio::awaitable<Result<std::optional<std::string>>> Response::read_some() { return impl_->read_some(); }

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

    // Name resolution has no time limit of its own; a timer cancels it at the deadline.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer guard(ex);
    if (deadline) {
        guard.expires_at(*deadline);
        guard.async_wait([resolver](boost::system::error_code ec) {
            if (!ec) resolver->cancel();
        });
    }
    auto [rec, endpoints] = co_await resolver->async_resolve(url->host, std::to_string(url->port), kTuple);
    guard.cancel();
    if (rec) {
        const bool timed_out = rec == asio::error::operation_aborted;
        co_return fail(request_error(request.url, timed_out ? "operation timed out"
                                                            : fmt::format("failed to resolve host '{}': {}", url->host,
                                                                          rec.message())));
    }

    beast::tcp_stream tcp_stream(ex);
    set_deadline(tcp_stream, deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (cec) co_return fail(request_error(request.url, describe(cec)));

    if (!url->tls()) co_return co_await exchange(std::move(tcp_stream), *url, request, deadline);

    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), *shared_->tls);
    if (auto named = name_the_server(tls, url->host); !named) co_return fail(request_error(request.url, named.error().message()));
    set_deadline(lowest(tls), deadline);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(request_error(request.url, describe(hec)));
    co_return co_await exchange(std::move(tls), *url, request, deadline);
}

}  // namespace tolvi::net
