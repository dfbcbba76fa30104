// Pieces shared by the dev coordinator's translation units. Everything runs on one
// single-threaded io_context, so the shared state below needs no locking.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace devcoord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// With as_tuple a co_await hands back the error code beside the result instead of throwing, so
// callers unpack both and must test the code themselves.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// parse_args fills this before the io_context runs. An optional left empty keeps the endpoint's
// built-in answer, so a count of 0 differs from no count given.
struct Settings {
    unsigned short port = 0;
    std::optional<long long> providers;
    // Signed: -1500000 is shown as "-1.500000" in the balance answer.
    long long balance_micro_usd = 0;
    std::optional<unsigned> health_status, balance_status, profile_status;
    std::optional<std::string> health_body, balance_body;
    std::string profile;
    std::chrono::milliseconds relay_timeout{120000};
    bool hang_handshake = false;
};

extern Settings settings;

// Tests read stdout line by line while the process runs, so every line is flushed at once.
inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Query values are percent-decoded but '+' stays a plus: nonces are often Base64.
inline std::map<std::string, std::string> query_params(std::string_view target) {
    std::map<std::string, std::string> params;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return params;
    auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // An escape needs two hex digits after the '%': "%41" gives 4 * 16 + 1 = 65, 'A'. A
            // cut-off or malformed one, such as "%4" or "%zz", is copied through unchanged.
            if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of the text and
        // separates nothing.
        const std::string key = decode(item.substr(0, eq));
        // A repeated key keeps its last value, and a key without '=' maps to an empty string.
        params[key] = eq == std::string_view::npos ? std::string{} : decode(item.substr(eq + 1));
    }
    return params;
}

// The result points into target, which must outlive it. Without a '?' find gives npos and the
// whole target is returned.
inline std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

inline Response json_response(const Request& req, unsigned status, std::string body) {
    Response res;
    res.version(req.version());
    // Set after the version, which decides how keep-alive is expressed in the Connection header.
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    res.result(status);
    res.body() = std::move(body);
    // Content-Length is taken from the body, so this must follow the assignment above.
    res.prepare_payload();
    return res;
}

}  // namespace devcoord
