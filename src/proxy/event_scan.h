// Token counts from one streamed chat-completion event, read without building a JSON document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::proxy {

struct EventScan {
    std::optional<std::uint64_t> prompt_tokens;      // from the top-level "usage" object, if a non-negative integer
    std::optional<std::uint64_t> completion_tokens;  // likewise
    // Choices whose "delta" object carries output: a string "content", "reasoning" (mlx-lm's
    // thinking text) or "reasoning_content" (vllm-mlx's), or a non-empty "tool_calls" array.
    std::uint64_t output_deltas = 0;
    bool finished = false;     // some choice object has a string "finish_reason"
    bool no_choices = false;   // "choices" is an empty array: an event that only reports usage
    bool usage = false;        // the top-level "usage" is an object, whatever its counts hold

    friend bool operator==(const EventScan&, const EventScan&) = default;
};

// Reads one SSE payload. Invalid JSON, or a top-level value that is not an object, gives an empty scan.
// A key given twice counts by its last occurrence, as it would in a parsed document; only integer
// number tokens count as token totals (1.0 and 1e2 do not).
EventScan scan_event(std::string_view payload);

// Reads the events of one stream, giving exactly what scan_event gives. A server's events mostly
// differ from the one before only inside one string value (the next token's text): such an event
// is not parsed again once that string is checked to be a valid JSON string, since it gives the
// same scan as the event before.
class StreamScanner {
public:
    EventScan scan(std::string_view payload);

private:
    bool reads_as_previous(std::string_view payload);
    bool same_outside(std::string_view payload, std::size_t open) const;

    std::string previous_;
    EventScan previous_scan_;
    bool previous_valid_ = false;  // the previous payload was valid JSON
    // The opening quote of the string found changed last time, while the payloads read alike.
    std::size_t changed_open_ = std::string_view::npos;
};

}  // namespace tolvi::proxy
