#include "proxy/relay.h"

#include <fmt/format.h>

#include "core/log.h"
#include "proxy/event_scan.h"

namespace tolvi::proxy {

namespace {

constexpr log::Target kLog{"tolvi_provider::proxy"};

}  // namespace

bool stalled(std::chrono::steady_clock::time_point since, const Target& target) {
    return std::chrono::steady_clock::now() - since >= target.stall_timeout;
}

std::string stall_text(const Target& target) {
    return fmt::format("the inference server sent nothing for {}s (--stall-timeout)",
                       std::chrono::duration_cast<std::chrono::seconds>(target.stall_timeout).count());
}

std::string model_not_served(std::string_view asked, std::string_view served) {
    return fmt::format("model '{}' is not served by this node (it serves '{}')", asked, served);
}

namespace {

// "a number", "an array": what a JSON value is, for a refusal's text.
std::string_view kind_of(const protocol::Json& value) {
    switch (value.type()) {
        case protocol::Json::value_t::array: return "an array";
        case protocol::Json::value_t::object: return "an object";
        case protocol::Json::value_t::boolean: return "a boolean";
        case protocol::Json::value_t::number_integer:
        case protocol::Json::value_t::number_unsigned:
        case protocol::Json::value_t::number_float: return "a number";
        default: return "another kind of value";
    }
}

}  // namespace

std::expected<Prepared, Refusal> prepare_request(protocol::Json& body, std::string_view served_model) {
    Prepared prepared;
    if (!body.is_object()) return prepared;
    if (auto model = body.find("model"); model == body.end() || model->is_null()) {
        body["model"] = served_model;
        prepared.changed = prepared.refitted = true;
    } else if (!model->is_string()) {
        // Only a name can be held against the served model: anything else would reach the server unchecked.
        return std::unexpected(
            Refusal{400, "invalid_type", fmt::format("'model' must be a string, not {}", kind_of(*model))});
    } else if (model->get_ref<const std::string&>() != served_model) {
        return std::unexpected(
            Refusal{404, "model_not_found", model_not_served(model->get_ref<const std::string&>(), served_model)});
    }
    // Each of these makes mlx_lm.server load weights from wherever it names.
    for (const char* member : {"adapters", "draft_model"}) {
        if (body.erase(member) > 0) prepared.changed = prepared.refitted = true;
    }
    const auto stream = body.find("stream");
    const bool streamed = stream != body.end() && stream->is_boolean() && stream->get<bool>();
    if (streamed && !body.contains("stream_options")) {
        // With the key itself: mlx_lm.server fails on a "stream_options" without "include_usage".
        body["stream_options"] = protocol::Json{{"include_usage", true}};
        prepared.changed = true;
        prepared.added_usage = true;
    }
    return prepared;
}

std::string request_text(const protocol::Json& body, std::string sent, const Prepared& prepared) {
    if (prepared.refitted) return body.dump(-1, ' ', false, protocol::Json::error_handler_t::replace);
    if (prepared.added_usage) {
        // The text is a JSON object, so after its members come only '}' and whitespace.
        const auto close = sent.find_last_of('}');
        if (close != std::string::npos) sent.insert(close, R"(,"stream_options":{"include_usage":true})");
    }
    return sent;
}

std::optional<std::uint64_t> bounded_count(std::optional<std::uint64_t> count, std::string_view name, bool quiet) {
    if (!count || *count <= kMaxTokenCount) return count;
    if (!quiet) kLog.warn("Ignoring {} {} from the inference server: more than {}", name, *count, kMaxTokenCount);
    return std::nullopt;
}

std::optional<std::string_view> data_payload(std::string_view line) {
    constexpr std::string_view kData = "data:";
    if (!line.starts_with(kData)) return std::nullopt;
    line.remove_prefix(kData.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

AnswerMeter::Reading AnswerMeter::read(std::string_view line) {
    if (done_) return {};
    const auto payload = data_payload(line);
    if (!payload) return {};
    if (*payload == "[DONE]") {
        done_ = true;
        return {Line::Done, false};
    }
    // A payload that is not JSON scans empty: it is relayed and not counted.
    const EventScan scan = scanner_.scan(*payload);
    if (scan.finished) finished_ = true;
    deltas_ += scan.output_deltas;
    // Each count the server reports replaces the one before; one too large is refused, logged once.
    const auto prompt = bounded_count(scan.prompt_tokens, "prompt_tokens", refusal_logged_);
    const auto completion = bounded_count(scan.completion_tokens, "completion_tokens", refusal_logged_);
    if (prompt.has_value() != scan.prompt_tokens.has_value() ||
        completion.has_value() != scan.completion_tokens.has_value()) {
        refusal_logged_ = true;
    }
    if (prompt) prompt_ = prompt;
    if (completion) completion_ = completion;
    // The usage-only event the node asked for stays here whatever its counts hold.
    const bool ours = added_usage_ && scan.no_choices && scan.usage;
    return {ours ? Line::Ours : Line::Event, scan.output_deltas > 0};
}

std::string_view incomplete_reason(const AnswerMeter& meter, bool done) {
    if (!done) return "the inference server's answer broke off: the stream ended without data: [DONE]";
    if (!meter.finished()) return "the inference server's answer broke off: data: [DONE] came before any finish_reason";
    return {};
}

}  // namespace tolvi::proxy
