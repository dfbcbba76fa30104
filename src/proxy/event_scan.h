// Token counts from one streamed chat-completion event, read without building a JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvi::proxy {

struct EventScan {
    std::optional<std::uint64_t> prompt_tokens;      // from the top-level "usage" object, if a non-negative integer
    std::optional<std::uint64_t> completion_tokens;  // likewise
    std::uint64_t content_deltas = 0;                // choices whose "delta" object has a string "content"

    friend bool operator==(const EventScan&, const EventScan&) = default;
};

// Reads one SSE payload. Invalid JSON, or a top-level value that is not an object, gives an empty scan.
// A key given twice counts by its last occurrence, as it would in a parsed document; only integer
// number tokens count as token totals (1.0 and 1e2 do not).
EventScan scan_event(std::string_view payload);

}  // namespace tolvi::proxy
