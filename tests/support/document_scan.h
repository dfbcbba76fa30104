// The reference reading of one streamed chat-completion event: the payload parsed into a
// document (the proxy's own JSON type), then the top-level "usage" token totals (non-negative
// integers only), the count of choices whose "delta" carries output (a string "content",
// "reasoning" or "reasoning_content", or a non-empty "tool_calls" array), whether a choice has a
// string "finish_reason", whether "choices" is an empty array, and whether "usage" is an object.
// Invalid JSON and top-level values other than objects give nothing. The unit tests, the fuzz
// target and the benchmark hold proxy::scan_event to it.
//
// The document copies an ordered object's members recursively, so it cannot follow payloads
// nested more than a few hundred levels deep; callers keep such payloads away from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/event_scan.h"

namespace tolvi::test {

namespace document_scan_detail {

using Json = nlohmann::ordered_json;  // protocol::Json

inline std::optional<std::uint64_t> non_negative(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace document_scan_detail

inline proxy::EventScan document_scan(std::string_view payload) {
    using document_scan_detail::Json;
    using document_scan_detail::non_negative;
    proxy::EventScan scan;
    const auto parsed = Json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return scan;
    if (auto u = parsed.find("usage"); u != parsed.end()) {
        scan.usage = u->is_object();
        scan.prompt_tokens = non_negative(*u, "prompt_tokens");
        scan.completion_tokens = non_negative(*u, "completion_tokens");
    }
    if (auto choices = parsed.find("choices"); choices != parsed.end() && choices->is_array()) {
        scan.no_choices = choices->empty();
        for (const auto& choice : *choices) {
            if (!choice.is_object()) continue;
            if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
                scan.finished = true;
            }
            auto delta = choice.find("delta");
            if (delta == choice.end() || !delta->is_object()) continue;
            auto string_member = [&](const char* key) {
                auto it = delta->find(key);
                return it != delta->end() && it->is_string();
            };
            auto tools = delta->find("tool_calls");
            const bool tool_calls = tools != delta->end() && tools->is_array() && !tools->empty();
            if (string_member("content") || string_member("reasoning") || string_member("reasoning_content") ||
                tool_calls) {
                ++scan.output_deltas;
            }
        }
    }
    return scan;
}

}  // namespace tolvi::test
