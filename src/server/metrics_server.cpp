#include "server/metrics_server.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/log.h"

namespace tolvi::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr log::Target kLog{"tolvi_provider::metrics"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A scraper sends one small request at a time; anything slower or larger is not one.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxConnections = 16;

}  // namespace

struct MetricsServer::State {
    explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
    metrics::Info info;
    bool coordinator_mode = false;
    std::size_t open = 0;
};

namespace {

http::response<http::string_body> answer(const http::request<http::empty_body>& req, const MetricsServer::State& s) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics" && path != "/livez" && path != "/readyz") {
        res.result(http::status::not_found);
        res.body() = "not found\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res.result(http::status::method_not_allowed);
        res.body() = "method not allowed\n";
    } else if (path == "/metrics") {
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = metrics::render(metrics::node(), s.info);
    } else if (path == "/livez") {
        res.body() = "ok\n";
    } else if (const auto reason = metrics::not_ready_reason(metrics::node(), s.coordinator_mode)) {
        res.result(http::status::service_unavailable);
        res.body() = fmt::format("{}\n", *reason);
    } else {
        res.body() = "ready\n";
    }
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<MetricsServer::State> state) {
    struct Count {
        std::size_t& open;
        ~Count() { --open; }
    } count{state->open};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(8192);
    while (true) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8192);
        stream.expires_after(kRequestLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec) break;
        auto req = parser.release();
        auto res = answer(req, *state);
        if (req.method() == http::verb::head) {
            http::response_serializer<http::string_body> sr{res};
            auto [wec, wn] = co_await http::async_write_header(stream, sr, kTuple);
            if (wec) break;
        } else {
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec) break;
        }
        if (!req.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

MetricsServer::MetricsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
MetricsServer::MetricsServer(MetricsServer&&) noexcept = default;
MetricsServer& MetricsServer::operator=(MetricsServer&&) noexcept = default;
MetricsServer::~MetricsServer() = default;

Result<MetricsServer> MetricsServer::bind(const asio::any_io_executor& ex, std::uint16_t port, metrics::Info info,
                                          bool coordinator_mode) {
    auto state = std::make_shared<State>(ex);
    state->info = std::move(info);
    state->coordinator_mode = coordinator_mode;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    auto refused = [&] {
        return fail(fmt::format("cannot serve metrics on 127.0.0.1:{} (--metrics-port): {}", port,
                                Error::from_code(ec).message()));
    };
    if (state->acceptor.open(endpoint.protocol(), ec); ec) return refused();
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (state->acceptor.bind(endpoint, ec); ec) return refused();
    if (state->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return refused();
    return MetricsServer(std::move(state));
}

std::uint16_t MetricsServer::port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> MetricsServer::run() {
    kLog.info("Metrics on http://127.0.0.1:{}/metrics", port());
    auto state = state_;
    while (true) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: wait a moment rather than spin.
            asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (state->open >= kMaxConnections) continue;  // the socket closes as it goes out of scope
        ++state->open;
        asio::co_spawn(state->acceptor.get_executor(), session(std::move(socket), state), asio::detached);
    }
}

}  // namespace tolvi::server
