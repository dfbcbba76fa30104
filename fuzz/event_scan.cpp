// The per-event scan of a streamed chat answer (proxy::scan_event) against reading the same
// payload into a document, as the proxy once did: the same token totals from the top-level
// "usage" object (non-negative integers only) and the same count of choices whose "delta" holds
// a string "content"; invalid JSON and top-level values other than objects give nothing in both.
//
// The stream scanner (proxy::StreamScanner), which skips parsing an event that differs from the
// one before only inside a string value, must give what scan_event gives: the input is also read
// as two payloads cut at its first line feed, the second read after the first.
//
// The document reading copies an ordered object's members recursively, so past a few hundred
// levels it is the one that cannot follow (its stack); there only the scan itself runs.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "fuzz_check.h"
#include "proxy/event_scan.h"
#include "support/document_scan.h"

namespace {

using tolvi::proxy::EventScan;
using tolvi::test::document_scan;

// How deep brackets nest, strings skipped (an upper bound on the document's depth).
std::size_t nesting(std::string_view s) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

constexpr std::size_t kDocumentDepth = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload = tolvi::fuzz::as_text(data, size);
    const EventScan scan = tolvi::proxy::scan_event(payload);
    if (nesting(payload) <= kDocumentDepth) FUZZ_CHECK(scan == document_scan(payload));
    if (const auto cut = payload.find('\n'); cut != std::string_view::npos) {
        const std::string_view first = payload.substr(0, cut), second = payload.substr(cut + 1);
        tolvi::proxy::StreamScanner stream;
        FUZZ_CHECK(stream.scan(first) == tolvi::proxy::scan_event(first));
        FUZZ_CHECK(stream.scan(second) == tolvi::proxy::scan_event(second));
    }
    return 0;
}
