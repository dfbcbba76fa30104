// The local HTTP API of local-only mode: health, model list and chat completions, each relayed
// to the inference server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "net/http_client.h"
#include "proxy/relay.h"

namespace tolvi::server {

struct AppState {
    proxy::Target target;  // the inference server and the model it serves
    net::HttpClient client;
    // When set, every /v1/ route wants "Authorization: Bearer <key>".
    std::optional<std::string> api_key;
};

// What one client may hold: a connection waiting for its next request is closed after
// `idle`; a request's head must be complete within `head`, and its body within `idle` once the
// head is in. Connections beyond `max_connections` are closed as soon as they are accepted.
// Requests refused for a missing or wrong key are logged at WARN once per `refusal_window`, and
// counted at the window's end.
struct Limits {
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    std::size_t max_connections = 256;
    std::chrono::seconds refusal_window{60};
};

// Binds address:port (tests bind 127.0.0.1:0) and serves until serving fails; the bind error is
// returned as it is. `on_listening` learns the port bound. With an API key, /v1/ routes want it as
// a bearer token.
boost::asio::awaitable<Status> serve_on(std::string address, std::uint16_t port, proxy::Target target,
                                        std::function<void(std::uint16_t)> on_listening = {}, Limits limits = {},
                                        std::optional<std::string> api_key = std::nullopt);

// The largest request body the local API reads (2 MiB); a larger one is answered 413. Whole MiB,
// as the refusal names it.
inline constexpr std::size_t kMaxChatBody = 2u << 20;
static_assert(kMaxChatBody % (1u << 20) == 0);

}  // namespace tolvi::server
