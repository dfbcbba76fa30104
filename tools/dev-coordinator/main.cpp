// Development coordinator: the coordinator's HTTP endpoints on 127.0.0.1, for tests and the
// demo. Prints "listening on 127.0.0.1:PORT" once ready, then one line per request.
//
//   dev-coordinator [--port N] [--providers N] [--balance-micro-usd N]
//                   [--health-status CODE] [--health-body TEXT]
//                   [--balance-status CODE] [--balance-body TEXT]
//                   [--profile FILE] [--profile-status CODE]
//
// The overrides make the endpoints misbehave on purpose (an error status, a body that is not
// JSON) so clients can be tried against them.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

struct Settings {
    unsigned short port = 0;
    std::optional<long long> providers;
    long long balance_micro_usd = 0;
    std::optional<unsigned> health_status, balance_status, profile_status;
    std::optional<std::string> health_body, balance_body;
    std::string profile = kSampleProfile;
};

Settings settings;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string balance_text(long long micro) {
    const bool negative = micro < 0;
    const unsigned long long m = negative ? 0ull - static_cast<unsigned long long>(micro) : static_cast<unsigned long long>(micro);
    return fmt::format("{}{}.{:06}", negative ? "-" : "", m / 1000000, m % 1000000);
}

http::response<http::string_body> route(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));

    auto answer = [&](unsigned status, std::string body) {
        res.result(status);
        res.body() = std::move(body);
    };

    if (req.method() != http::verb::get) {
        answer(405, R"({"error":"method not allowed"})");
    } else if (path == "/health") {
        say("health check");
        nlohmann::json body{{"status", "ok"}, {"providers", settings.providers.value_or(0)}};
        answer(settings.health_status.value_or(200), settings.health_body.value_or(body.dump()));
    } else if (path == "/v1/payments/balance") {
        const auto wallet = req[ "X-Provider-Wallet" ];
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
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> req;
        stream.expires_after(std::chrono::seconds(60));
        auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
        if (ec) break;
        auto res = route(req);
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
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
        else throw std::runtime_error("unknown option " + arg);
    }
}

}  // namespace

int main(int argc, char** argv) {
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
    return 0;
}
