// Provider connections: the WebSocket side of the dev coordinator and the /dev/* switches
// that make it send arbitrary frames to a connected provider.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"

namespace devcoord {

struct Provider;

enum class FrameKind { Text, Binary, Ping, Close, Drop, Mute };

// Completes the handshake for `req` (already read from `stream`), then reads frames until
// the connection ends.
asio::awaitable<void> serve_provider(beast::tcp_stream stream, Request req);

// Leaves an upgrade request unanswered for as long as the process runs.
asio::awaitable<void> hold_handshake(beast::tcp_stream stream);

std::size_t registered_count();

// Provider #id when given (registered or not), otherwise the most recently registered one.
std::shared_ptr<Provider> find_provider(std::optional<int> id);
int provider_id(const Provider& provider);

// Frames leave in the order they were queued; one writer per connection drains the queue.
void enqueue(Provider& provider, FrameKind kind, std::string payload);

bool is_dev_path(std::string_view path);
Response dev_endpoint(const Request& req);

// Drops every connection object; called before the io_context goes away.
void release_providers();

}  // namespace devcoord
