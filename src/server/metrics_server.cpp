#include "server/metrics_server.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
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
#include "server/drain.h"

namespace tolvi::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using net::kTuple;

namespace {

constexpr log::Target kLog{"tolvi_provider::metrics"};
using Clock = std::chrono::steady_clock;

}  // namespace

struct MetricsServer::State {
    State(net::Listener l, metrics::Info i, bool coordinator, MetricsLimits lim)
        : listener(std::move(l)), info(std::move(i)), coordinator_mode(coordinator), limits(lim) {}
    net::Listener listener;
    metrics::Info info;
    bool coordinator_mode = false;
    MetricsLimits limits;
    // The connections open now, for choosing one to close when a newcomer needs its place.
    struct Connection;
    std::list<Connection*> connections;
};

// One client's connection, listed with the server's for as long as it lives.
struct MetricsServer::State::Connection {
    Connection(tcp::socket socket, std::shared_ptr<State> s) : stream(std::move(socket)), state(std::move(s)) {
        at = state->connections.insert(state->connections.end(), this);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { state->connections.erase(at); }

    // Waiting on the client from now: for a next request (`between` requests) or within one.
    void waiting(bool between) {
        between_requests = between;
        since = Clock::now();
    }

    beast::tcp_stream stream;
    std::shared_ptr<State> state;
    std::list<Connection*>::iterator at;
    bool between_requests = true;
    Clock::time_point since = Clock::now();
    bool closing = false;
};

namespace {

using Connection = MetricsServer::State::Connection;

// Closes the connection that has waited longest for its next request, or when none is between
// requests, the one that has waited longest on its client; false when there is none left to close.
bool make_room(MetricsServer::State& s) {
    Connection* oldest = nullptr;
    for (Connection* c : s.connections) {
        if (c->closing) continue;
        const bool before = oldest == nullptr || (c->between_requests && !oldest->between_requests) ||
                            (c->between_requests == oldest->between_requests && c->since < oldest->since);
        if (before) oldest = c;
    }
    if (!oldest) return false;
    oldest->closing = true;
    oldest->stream.close();
    return true;
}

// A request the parser refused for its form, as opposed to a connection that ended or timed out.
bool malformed(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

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

// Answers a request that is not read on, and says the connection ends with it.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string body) {
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
}

asio::awaitable<void> session(std::unique_ptr<Connection> conn, [[maybe_unused]] net::Listener::Slot slot) {
    beast::tcp_stream& stream = conn->stream;
    const MetricsServer::State& state = *conn->state;
    beast::flat_buffer buffer(8192);
    while (true) {
        // Between requests: at most the idle limit for the first byte of the next one.
        if (buffer.size() == 0) {
            conn->waiting(true);
            stream.expires_after(state.limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
            if (ec) break;
            buffer.commit(n);
        }
        // A scraper sends one small request at a time; anything slower or larger is not one.
        conn->waiting(false);
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8192);
        stream.expires_after(state.limits.request);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (ec == http::error::body_limit) {
            co_await refuse(stream, http::status::payload_too_large, "request body not accepted\n");
            co_await drain_after_answer(stream, std::chrono::seconds(1), 1u << 20);
            co_return;
        }
        if (ec) {
            // Told, not just dropped: the client learns its request was at fault.
            if (!malformed(ec)) break;
            co_await refuse(stream, http::status::bad_request, "malformed HTTP request\n");
            co_await drain_after_answer(stream, std::chrono::seconds(1), 1u << 20);
            co_return;
        }
        // No route takes a body: one that comes is refused unread, and the connection ends.
        const bool with_body = !parser.is_done();
        const auto& req = parser.get();
        auto res = answer(req, state);
        if (with_body) {
            if (res.result() != http::status::not_found && res.result() != http::status::method_not_allowed) {
                res.result(http::status::payload_too_large);
                res.body() = "request body not accepted\n";
            }
            res.keep_alive(false);
            res.prepare_payload();
            if (req.method() == http::verb::head) res.body().clear();
        }
        if (req.method() == http::verb::head) {
            http::response_serializer<http::string_body> sr{res};
            auto [wec, wn] = co_await http::async_write_header(stream, sr, kTuple);
            if (wec) break;
        } else {
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec) break;
        }
        if (with_body) {
            co_await drain_after_answer(stream, std::chrono::seconds(1), 1u << 20);
            co_return;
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
                                          bool coordinator_mode, MetricsLimits limits) {
    auto listener = net::Listener::bind(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!listener) {
        return fail(
            fmt::format("cannot serve metrics on 127.0.0.1:{} (--metrics-port): {}", port, listener.error().message()));
    }
    return MetricsServer(std::make_shared<State>(std::move(*listener), std::move(info), coordinator_mode, limits));
}

// Asks the listener rather than repeating bind's argument, so a request for port 0 yields the port
// really bound.
std::uint16_t MetricsServer::port() const { return state_->listener.port(); }

asio::awaitable<void> MetricsServer::run() {
    kLog.info("Metrics on http://127.0.0.1:{}/metrics", port());
    auto state = state_;
    net::Listener::OnConnection on_connection = [state](tcp::socket socket, net::Listener::Slot slot) {
        auto conn = std::make_unique<Connection>(std::move(socket), state);
        asio::co_spawn(state->listener.executor(), session(std::move(conn), std::move(slot)), asio::detached);
    };
    net::Listener::MakeRoom room = [state] { return make_room(*state); };
    // gcc12-coroutine: the capturing lambdas are built outside the co_await statement.
    (void)co_await state->listener.accept_each(state->limits.max_connections, std::move(on_connection),
                                               std::move(room));
}

}  // namespace tolvi::server
