// Carries out one coordinator inference request against the local inference server and puts
// the results (chunks, then completion or error) into the outbound queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "coordinator/coordinator.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "proxy/relay.h"

namespace tolvi::proxy {

boost::asio::awaitable<void> handle_inference_request(std::string request_id, protocol::Json body, Target target,
                                                      coordinator::OutboundSender outbound);

// `prepared` says how the body was fitted to the server (prepare_request).
boost::asio::awaitable<Status> handle_streaming_request(const std::string& request_id, const protocol::Json& body,
                                                        const Target& target, const Prepared& prepared,
                                                        coordinator::OutboundSender& outbound, metrics::Request& tally);
boost::asio::awaitable<Status> handle_non_streaming_request(const std::string& request_id, const protocol::Json& body,
                                                            const Target& target, coordinator::OutboundSender& outbound,
                                                            metrics::Request& tally);

// The token counts in a whole (not streamed) answer's top-level "usage", each 0 unless it is a
// non-negative integer up to kMaxTokenCount; nothing when the answer is not JSON. Read without building a document, so
// no nesting or size costs more than a pass.
std::optional<protocol::UsageInfo> extract_usage(std::string_view answer);

// Splits a byte stream into lines. Lines are cut on the raw bytes before they are decoded, so a
// character split across two portions arrives whole.
class SseLineSplitter {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next complete line, decoded (invalid bytes become U+FFFD), without its line feed and
    // trailing carriage returns.
    std::optional<std::string> next_line();

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace tolvi::proxy
