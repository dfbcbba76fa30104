/*
 * Answers scrapes and health probes over HTTP on the loopback address. bind opens the listener and
 * stores it with the node info in a shared State; run then accepts connections and spawns one
 * session coroutine for each. A session reads requests in a loop and lets answer build each
 * response from the path, the method and the current node metrics.
 */
#include "server/metrics_server.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "net/completion.h"
#include "net/listener.h"

namespace tolvi::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using net::kTuple;

namespace {

constexpr log::Target kLog{"tolvi_provider::metrics"};
// A scraper sends one small request at a time; anything slower or larger is not one.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxConnections = 16;

}  // namespace

// Shared by the server object, the running accept loop and the open sessions, so the listener and
// info last until the last of them is done.
struct MetricsServer::State {
    State(net::Listener l, metrics::Info i, bool coordinator)
        : listener(std::move(l)), info(std::move(i)), coordinator_mode(coordinator) {}
    net::Listener listener;
    metrics::Info info;
    bool coordinator_mode = false;
};

namespace {

// The path is checked before the method: POST /other gives 404, POST /metrics gives 405. The three
// known paths take GET and HEAD.
http::response<http::string_body> answer(const http::request<http::empty_body>& req, const MetricsServer::State& s) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const std::string_view target = req.target();
    // Cuts the query: "/metrics?x=1" becomes "/metrics". Without a '?', find gives npos and substr
    // keeps the whole target.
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
        // A reason, when there is one, makes the node not ready and becomes the body of the 503.
        res.body() = "ok\n";
    } else if (const auto reason = metrics::not_ready_reason(metrics::node(), s.coordinator_mode)) {
        res.result(http::status::service_unavailable);
        res.body() = fmt::format("{}\n", *reason);
    } else {
        res.body() = "ready\n";
    }
    // Must run before the body is cleared: it sets Content-Length from the body, so HEAD on /livez
    // still announces the 3 bytes of "ok\n" that GET would send.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

// The slot is held only for its lifetime: it is released when this coroutine ends, however it
// ends.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<MetricsServer::State> state,
                              [[maybe_unused]] net::Listener::Slot slot) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(8192);
    while (true) {
        // A parser serves one message, so each round needs a new one. The buffer stays outside the
        // loop because it may already hold the start of the next request.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8192);
        // One deadline covers the read and the write of this round, so it also bounds how long a
        // kept-alive connection may sit idle.
        stream.expires_after(kRequestLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        // Timeouts, oversized heads and requests with a body, which empty_body does not accept,
        // end here without an answer.
        if (ec) break;
        auto req = parser.release();
        auto res = answer(req, *state);
        if (req.method() == http::verb::head) {
            // Writes the header alone, as a HEAD response has no body to follow it.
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
    auto listener = net::Listener::bind(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!listener) {
        return fail(
            fmt::format("cannot serve metrics on 127.0.0.1:{} (--metrics-port): {}", port, listener.error().message()));
    }
    return MetricsServer(std::make_shared<State>(std::move(*listener), std::move(info), coordinator_mode));
}

// Asks the listener rather than repeating bind's argument, so a request for port 0 yields the port
// really bound.
std::uint16_t MetricsServer::port() const { return state_->listener.port(); }

asio::awaitable<void> MetricsServer::run() {
    kLog.info("Metrics on http://127.0.0.1:{}/metrics", port());
    // The loop and the callback use this copy instead of the member, so they do not depend on the
    // server object staying in place.
    auto state = state_;
    net::Listener::OnConnection on_connection = [state](tcp::socket socket, net::Listener::Slot slot) {
        // Detached: run does not wait for sessions, and each keeps the state alive through its own
        // pointer.
        asio::co_spawn(state->listener.executor(), session(std::move(socket), state, std::move(slot)), asio::detached);
    };
    // gcc12-coroutine: the capturing lambda is built outside the co_await statement.
    (void)co_await state->listener.accept_each(kMaxConnections, std::move(on_connection));
}

}  // namespace tolvi::server
