// Development coordinator: the coordinator's HTTP endpoints, its provider WebSocket and a chat
// relay, all on 127.0.0.1 and one thread, for tests, benchmarks and the demo.
//
//   dev-coordinator [--port N] [--providers N] [--balance-micro-usd N]
//                   [--health-status CODE] [--health-body TEXT]
//                   [--balance-status CODE] [--balance-body TEXT]
//                   [--profile FILE] [--profile-status CODE]
//                   [--relay-timeout SECONDS] [--hang-handshake]
//
// --port 0 (the default) picks a free port. --providers and --health-body replace the
// registered-provider count or the whole /health body; the *-status and *-body switches make
// the endpoints misbehave on purpose (an error status, a body that is not JSON) so clients can
// be tried against them. --relay-timeout (default 120, fractions allowed) bounds one relayed
// chat request. --hang-handshake accepts WebSocket upgrades at /ws/provider but never answers
// them and keeps the connection open, for testing that a node can stop while its handshake
// is stuck.
//
// Endpoints:
//   GET  /health                 {"providers":<registered providers>,"status":"ok"}
//   GET  /v1/payments/balance    needs the X-Provider-Wallet header
//   GET  /enroll.mobileconfig    the --profile file, or a sample profile
//   GET  /ws/provider            WebSocket upgrade for providers (other upgrade paths: 404)
//   POST /v1/chat/completions    relayed to the most recently registered provider as an
//                                inference_request; "stream": true answers with SSE events
//                                as they arrive, else the provider's answer body as it
//                                sent it (or, from a provider that sends only event lines,
//                                one chat.completion object built from their deltas).
//                                400 when the body is not JSON, 503 without a provider,
//                                502 when the provider leaves, 504 after --relay-timeout.
//   GET  /dev/providers          [{"id":N,"registered":bool,"registration":<frame>|null},...]
//   POST /dev/send               request body as one text frame
//   POST /dev/send-binary        request body as one binary frame
//   POST /dev/ping?payload=TEXT  ping frame (at most 125 bytes)
//   POST /dev/challenge?nonce=N[&timestamp=T]   attestation_challenge (T defaults to now)
//   POST /dev/cancel?request_id=R                cancel
//   POST /dev/close              close frame (normal)
//   POST /dev/drop               closes the TCP connection without a close frame
//   POST /dev/mute               stops reading the connection (pings go unanswered, nothing
//                                more is received) and keeps it open
//   POST /dev/pause              stops reading the connection after the frame being read:
//                                what the provider sends waits in the socket buffers until
//   POST /dev/resume             reading goes on
// The /dev/ switches act on the most recently registered provider, or on connection #N with
// ?provider=N; they answer {"sent":true} once the frame is queued, 409 when there is no such
// provider. Query values are percent-decoded; '+' stays a plus.
//
// Output lines (stdout, one per event):
//   listening on 127.0.0.1:PORT
//   health check | balance request X-Provider-Wallet=W | profile download
//   provider connected: #N            recv #N: <text frame, verbatim>
//   recv-binary #N: <size> bytes      registered #N
//   pong #N: <payload>                provider disconnected: #N (close frame|eof|dropped|<error>)
//   invalid #N: <why>                 invalid register #N: <why>
//   unrouted #N: <request id>         send failed #N: <error>
//   provider handshake failed: <error>            handshake held
//   upgrade refused: <target>
//   dev send|send-binary|challenge|cancel #N: <size> bytes    dev ping #N: <payload>
//   dev close #N | dev drop #N | dev mute #N           muted #N
//   dev pause #N | dev resume #N
//   dispatch req-K to #N              complete req-K              error req-K: <message>
//   chat request rejected: <why>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.h"
#include "providers.h"
#include "relay.h"

namespace devcoord {

namespace {

constexpr const char* kSampleProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>PayloadDisplayName</key><string>Tolvi Provider Enrollment (development)</string>
  <key>PayloadIdentifier</key><string>io.tolvi.mdm.enrollment</string>
  <key>PayloadType</key><string>Configuration</string>
  <key>PayloadUUID</key><string>8E1F4C7A-0D55-4C1B-9A52-3C1E5B2D7F10</string>
  <key>PayloadVersion</key><integer>1</integer>
  <key>PayloadContent</key><array/>
</dict>
</plist>
)";

// Chat bodies and /dev/send frames may be large on purpose; Beast's default stops at 1 MiB.
constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;

std::string balance_text(long long micro) {
    const bool negative = micro < 0;
    const unsigned long long m = negative ? 0ull - static_cast<unsigned long long>(micro)
                                          : static_cast<unsigned long long>(micro);
    return fmt::format("{}{}.{:06}", negative ? "-" : "", m / 1000000, m % 1000000);
}

Response route(const Request& req) {
    Response res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));

    auto answer = [&](unsigned status, std::string body) {
        res.result(status);
        res.body() = std::move(body);
    };

    if (is_dev_path(path)) {
        return dev_endpoint(req);
    } else if (req.method() != http::verb::get) {
        answer(405, R"({"error":"method not allowed"})");
    } else if (path == "/health") {
        say("health check");
        nlohmann::json body{{"status", "ok"},
                            {"providers", settings.providers.value_or(static_cast<long long>(registered_count()))}};
        answer(settings.health_status.value_or(200), settings.health_body.value_or(body.dump()));
    } else if (path == "/v1/payments/balance") {
        const auto wallet = req["X-Provider-Wallet"];
        say(fmt::format("balance request X-Provider-Wallet={}", std::string_view(wallet.data(), wallet.size())));
        if (wallet.empty() && !settings.balance_status) {
            answer(400, R"({"error":"missing X-Provider-Wallet header"})");
        } else {
            nlohmann::json body{{"wallet", std::string(wallet)},
                                {"balance_usd", balance_text(settings.balance_micro_usd)},
                                {"balance_micro_usd", settings.balance_micro_usd}};
            answer(settings.balance_status.value_or(200), settings.balance_body.value_or(body.dump()));
        }
    } else if (path == "/enroll.mobileconfig") {
        say("profile download");
        res.set(http::field::content_type, "application/x-apple-aspen-config");
        answer(settings.profile_status.value_or(200), settings.profile);
    } else {
        answer(404, R"({"error":"not found"})");
    }
    res.prepare_payload();
    return res;
}

asio::awaitable<void> session(tcp::socket socket) {
    beast::error_code ignored;
    // Streamed events are timed by clients; Nagle would hold small chunks back.
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxBody);
        stream.expires_after(std::chrono::seconds(60));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec) break;
        Request req = parser.release();
        const std::string target(req.target());
        const std::string_view path = path_of(target);

        if (beast::websocket::is_upgrade(req)) {
            if (path == "/ws/provider") {
                stream.expires_never();
                auto executor = stream.get_executor();
                if (settings.hang_handshake)
                    asio::co_spawn(executor, hold_handshake(std::move(stream)), asio::detached);
                else asio::co_spawn(executor, serve_provider(std::move(stream), std::move(req)), asio::detached);
                co_return;
            }
            say(fmt::format("upgrade refused: {}", target));
            auto res = json_response(req, 404, R"({"error":"not found"})");
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec || !res.keep_alive()) break;
            continue;
        }

        if (path == "/v1/chat/completions") {
            if (req.method() == http::verb::post) {
                if (!co_await chat_completions(stream, req)) break;
                continue;
            }
            auto res = json_response(req, 405, R"({"error":"method not allowed"})");
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec || !res.keep_alive()) break;
            continue;
        }

        auto res = route(req);
        stream.expires_after(std::chrono::seconds(60));
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        if (wec || !res.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hang-handshake") {
            settings.hang_handshake = true;
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--port") settings.port = static_cast<unsigned short>(std::stoul(value));
        else if (arg == "--providers") settings.providers = std::stoll(value);
        else if (arg == "--balance-micro-usd") settings.balance_micro_usd = std::stoll(value);
        else if (arg == "--health-status") settings.health_status = std::stoul(value);
        else if (arg == "--health-body") settings.health_body = value;
        else if (arg == "--balance-status") settings.balance_status = std::stoul(value);
        else if (arg == "--balance-body") settings.balance_body = value;
        else if (arg == "--profile") settings.profile = file_text(value);
        else if (arg == "--profile-status") settings.profile_status = std::stoul(value);
        else if (arg == "--relay-timeout") {
            const double seconds = std::stod(value);
            if (!(seconds > 0) || seconds > 86400.0 * 365)
                throw std::runtime_error("--relay-timeout must be a positive number of seconds");
            settings.relay_timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
        } else throw std::runtime_error("unknown option " + arg);
    }
}

}  // namespace

Settings settings{.profile = kSampleProfile};

}  // namespace devcoord

int main(int argc, char** argv) {
    using namespace devcoord;
    try {
        parse_args(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "dev-coordinator: " << e.what() << "\n";
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), settings.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "dev-coordinator: cannot listen on 127.0.0.1:" << settings.port << ": " << e.what() << "\n";
        return 1;
    }
    say(fmt::format("listening on 127.0.0.1:{}", acceptor.local_endpoint().port()));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
    io.run();
    // Connection objects hold sockets and timers of `io`; they must go before it does.
    release_relays();
    release_providers();
    return 0;
}
