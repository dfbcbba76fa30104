#include "core/bounded_json.h"

#include <fmt/format.h>

namespace tolvi::bounded_json {

std::string describe(const Refusal& refusal, const Limits& limits) {
    switch (refusal.kind) {
        case Refusal::Kind::TooLarge: return fmt::format("larger than {} bytes", limits.max_bytes);
        case Refusal::Kind::TooDeep: return fmt::format("nested deeper than {} levels", limits.max_depth);
        case Refusal::Kind::Malformed: break;
    }
    std::string_view what = refusal.what;
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
        what.remove_prefix(end + 2);
    }
    return std::string(what);
}

std::expected<void, Refusal> check(std::string_view text, const Limits& limits) {
    using J = nlohmann::json;
    if (text.size() > limits.max_bytes) return std::unexpected(Refusal{Refusal::Kind::TooLarge, {}, false});
    LimitedReader<J, nlohmann::detail::json_sax_acceptor<J>> reader(limits.max_depth);
    const bool ok = J::sax_parse(text.begin(), text.end(), &reader);
    if (!ok || reader.failed()) return std::unexpected(reader.refusal());
    return {};
}

}  // namespace tolvi::bounded_json
