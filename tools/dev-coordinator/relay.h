// The chat relay: POST /v1/chat/completions is handed to a provider as an inference_request
// and its chunks, completion or error are turned back into the HTTP answer.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace devcoord {

struct RelayEvent {
    enum class Kind { Chunk, Complete, Error, ProviderGone, Timeout };
    Kind kind;
    std::string text;  // chunk data, or the error message
    std::uint64_t prompt_tokens = 0, completion_tokens = 0;
    unsigned status_code = 0;
};

// Answers one chat-completions exchange on `stream`; returns whether the HTTP connection
// may carry another request.
asio::awaitable<bool> chat_completions(beast::tcp_stream& stream, const Request& req);

// Hands a provider message to the exchange waiting for `request_id`; false when none waits.
bool deliver(const std::string& request_id, RelayEvent event);

// Ends every exchange dispatched to provider #id.
void provider_gone(int id);

void release_relays();

}  // namespace devcoord
