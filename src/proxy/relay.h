// What both relay paths (coordinator requests and the local API) do alike: fit a chat request to
// the one model the inference server serves, and read a streamed answer event by event for its
// token counts and for whether it really ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "defaults.h"
#include "protocol/protocol.h"
#include "proxy/event_scan.h"

namespace tolvi::proxy {

// The inference server a request goes to.
struct Target {
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string model;     // the one model it serves
    // The longest wait for the next byte of an answer (its head included) before the request fails.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(defaults::kStallTimeoutSecs)};
};

// How a request was changed on its way to the server.
struct Prepared {
    bool changed = false;       // the body differs from what the client sent
    bool added_usage = false;   // "stream_options" was added, so the usage-only event is ours
    bool refitted = false;      // "model" was filled in or members removed
};

// A request the node answers itself, with this status and text.
struct Refusal {
    std::uint16_t status = 400;
    std::string code;  // the local API's error code: "model_not_found", "invalid_type"
    std::string message;
};

// Fits a request body to the served model, in place:
// - a "model" naming another model is refused (404), and so is one that is not a string (400);
// - a missing (or null) "model" is filled in with the served one;
// - "adapters" and "draft_model", which make mlx_lm.server load something else (any local path,
//   any Hub repository), are removed;
// - a streamed request without "stream_options" asks for usage, so the server's own token count
//   comes back (mlx_lm.server sends none otherwise).
// A body that is not an object is left as it is, for the server to refuse.
std::expected<Prepared, Refusal> prepare_request(protocol::Json& body, std::string_view served_model);

// The text to send for a body that prepare_request fitted, given the text the client sent: that
// text itself when nothing but the usage request was added (it goes in as text, so every other
// byte stays as the client wrote it), the body written anew when more changed.
std::string request_text(const protocol::Json& body, std::string sent, const Prepared& prepared);

// The largest token count taken from the inference server. It lies far above any model's context
// window (a few million tokens at most), so no real answer reaches it; and it is small enough that
// a prompt and a completion together stay below 2^31, and that the node's 64-bit totals could not
// wrap in billions of answers. A larger count is refused (logged, and counted as if not reported).
inline constexpr std::uint64_t kMaxTokenCount = 1'000'000'000;

// A count the server reported, when it is at most kMaxTokenCount. A larger one gives nothing and,
// unless `quiet`, a WARN that names it.
std::optional<std::uint64_t> bounded_count(std::optional<std::uint64_t> count, std::string_view name,
                                           bool quiet = false);

// The payload of an SSE "data" line: what follows "data:" and the one optional space after it;
// nothing when the line is not a "data" line.
std::optional<std::string_view> data_payload(std::string_view line);

// Reads a streamed answer line by line (lines without their line ending), up to "data: [DONE]":
// the answer ends there, and any line after it is neither relayed nor counted.
class AnswerMeter {
public:
    enum class Line : std::uint8_t {
        Other,  // not a "data:" line (a comment, an empty line, another field), or a line after [DONE]
        Event,  // an event to relay
        Ours,   // the usage-only event the client did not ask for: not relayed
        Done,   // "data: [DONE]"
    };
    struct Reading {
        Line line = Line::Other;
        bool output = false;  // the event carries content, reasoning or a tool call
    };

    explicit AnswerMeter(bool added_usage) : added_usage_(added_usage) {}

    Reading read(std::string_view line);

    // One usage per answer, however the server placed it: each count as the server last reported
    // it (a non-negative integer up to kMaxTokenCount); one it never reported so is 0 for the
    // prompt, and one completion token for each delta that carries output.
    protocol::UsageInfo usage() const { return {prompt_.value_or(0), completion_.value_or(deltas_)}; }
    bool finished() const { return finished_; }

private:
    StreamScanner scanner_;
    bool added_usage_;
    bool finished_ = false;
    bool done_ = false;
    bool refusal_logged_ = false;
    std::uint64_t deltas_ = 0;
    std::optional<std::uint64_t> prompt_;
    std::optional<std::uint64_t> completion_;
};

// Why a streamed answer that ended is not a whole answer; empty when it is. `done` tells whether
// "data: [DONE]" came.
std::string_view incomplete_reason(const AnswerMeter& meter, bool done);

// Whether a wait for the server that started at `since` and failed lasted the whole stall limit:
// the server went silent. (The relay's clients have no other time limit, so nothing else times out.)
bool stalled(std::chrono::steady_clock::time_point since, const Target& target);
// The error for such a request.
std::string stall_text(const Target& target);

// The refusal's text for a request that names another model.
std::string model_not_served(std::string_view asked, std::string_view served);

}  // namespace tolvi::proxy
