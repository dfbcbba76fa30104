#include "protocol/protocol.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_json.h"
#include "core/text.h"

namespace tolvi::protocol {
namespace {

// ---- writing ----

void append_u64(std::string& out, std::uint64_t v) {
    // 24 bytes are enough for both integer writers: the largest unsigned 64-bit value has 20
    // digits, and the smallest signed one has 19 and a minus sign. The to_chars result therefore
    // needs no error check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// `"key":` for the fixed member names, which never need escaping.
void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// Starts with a comma, so it must follow a member already written; open_message provides that with
// `type`.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    append_key(out, key);
    append_json_string(out, value);
}

// Leaves the object open. The write() overload that calls this adds the closing brace after its
// last member.
void open_message(std::string& out, std::string_view type) {
    out += "{\"type\":\"";
    out += type;
    out += '"';
}

void write(std::string& out, const Register& m) {
    open_message(out, "register");
    out += ',';
    append_key(out, "hardware");
    append_json(out, hardware::to_json(m.hardware));
    out += ',';
    append_key(out, "models");
    out += '[';
    for (std::size_t i = 0; i < m.models.size(); ++i) {
        if (i) out += ',';
        append_json(out, models::to_json(m.models[i]));
    }
    out += ']';
    append_member(out, "backend", m.backend);
    // Optional members are left out when unset rather than written as null, here and in the other
    // overloads.
    if (m.public_key) append_member(out, "public_key", *m.public_key);
    if (m.wallet_address) append_member(out, "wallet_address", *m.wallet_address);
    if (m.attestation) {
        out += ',';
        append_key(out, "attestation");
        append_json(out, *m.attestation);
    }
    if (m.prefill_tps) {
        out += ',';
        append_key(out, "prefill_tps");
        append_json_number(out, *m.prefill_tps);
    }
    if (m.decode_tps) {
        out += ',';
        append_key(out, "decode_tps");
        append_json_number(out, *m.decode_tps);
    }
    out += '}';
}

// ,"key":{"first":N,"second":M}
void append_counters(std::string& out, std::string_view key, std::string_view first, std::uint64_t a,
                     std::string_view second, std::uint64_t b) {
    // For 12 and 34 tokens the usage member of InferenceComplete becomes
    // ,"usage":{"prompt_tokens":12,"completion_tokens":34}.
    out += ',';
    append_key(out, key);
    out += '{';
    append_key(out, first);
    append_u64(out, a);
    out += ',';
    append_key(out, second);
    append_u64(out, b);
    out += '}';
}

void write(std::string& out, const Heartbeat& m) {
    open_message(out, "heartbeat");
    // Any status other than Serving goes out as "idle", so a new ProviderStatus value needs a
    // decision here.
    append_member(out, "status", m.status == ProviderStatus::Serving ? "serving" : "idle");
    if (m.active_model) append_member(out, "active_model", *m.active_model);
    append_counters(out, "stats", "requests_served", m.stats.requests_served, "tokens_generated",
                    m.stats.tokens_generated);
    out += '}';
}

void write(std::string& out, const InferenceResponseChunk& m) {
    open_message(out, "inference_response_chunk");
    append_member(out, "request_id", m.request_id);
    append_member(out, "data", m.data);
    out += '}';
}

void write(std::string& out, const InferenceComplete& m) {
    open_message(out, "inference_complete");
    append_member(out, "request_id", m.request_id);
    append_counters(out, "usage", "prompt_tokens", m.usage.prompt_tokens, "completion_tokens",
                    m.usage.completion_tokens);
    out += '}';
}

void write(std::string& out, const InferenceError& m) {
    open_message(out, "inference_error");
    append_member(out, "request_id", m.request_id);
    append_member(out, "error", m.error);
    out += ',';
    append_key(out, "status_code");
    append_u64(out, m.status_code);
    out += '}';
}

void write(std::string& out, const AttestationResponse& m) {
    open_message(out, "attestation_response");
    append_member(out, "nonce", m.nonce);
    append_member(out, "signature", m.signature);
    append_member(out, "public_key", m.public_key);
    // Three states are possible: true, false, and absent when the value is unset. A false is still
    // written, because the test asks whether the optional holds a value, not what it holds.
    if (m.sip_enabled) {
        out += ',';
        append_key(out, "sip_enabled");
        append_bool(out, *m.sip_enabled);
    }
    if (m.secure_boot_enabled) {
        out += ',';
        append_key(out, "secure_boot_enabled");
        append_bool(out, *m.secure_boot_enabled);
    }
    out += '}';
}

// ---- reading ----

// Builds the document through nlohmann's own DOM builder, under the nesting limit every document
// from outside has, while watching the top-level keys, which the DOM alone cannot do: a repeated
// member silently overwrites the first one there.
class StrictHandler : public bounded_json::LimitedReader<Json, nlohmann::detail::json_sax_dom_parser<Json>> {
public:
    explicit StrictHandler(Json& root) : LimitedReader(kMaxMessageDepth, root, false) {}

    bool key(Json::string_t& k) {
        if (depth() == 1 && !seen_.insert(k).second) repeated_.insert(k);
        return LimitedReader::key(k);
    }

    // What is wrong with the text, once the reading stopped.
    std::optional<std::string> error() const {
        if (!failed()) return std::nullopt;
        const auto& why = refusal();
        const auto detail = bounded_json::describe(why, {.max_bytes = 0, .max_depth = kMaxMessageDepth});
        return why.after_value ? fmt::format("trailing characters after the JSON object: {}", detail)
                               : fmt::format("malformed JSON: {}", detail);
    }
    bool repeated(const std::string& k) const { return repeated_.contains(k); }

private:
    std::set<std::string> seen_;
    std::set<std::string> repeated_;
};

// Used to show text from a message inside an error, where escaping keeps line breaks and control
// characters from garbling the output.
std::string json_quoted(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// A member that must occur exactly once with a string value.
Result<std::string> required_string(const Json& obj, const StrictHandler& h, const std::string& key) {
    // The order of the tests decides which error is seen: absence first, then repetition, then
    // type. For {"type":5} the result is "member `type` must be a string, found number".
    const auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing member `{}`", key));
    if (h.repeated(key)) return fail(fmt::format("duplicate member `{}`", key));
    if (!it->is_string()) return fail(fmt::format("member `{}` must be a string, found {}", key, it->type_name()));
    return it->get<std::string>();
}

}  // namespace

// Converts between two types that share a name: the one the attestation code returns and the one
// write() accepts. A flag left unset in the result is omitted from the message.
AttestationResponse to_message(const attestation::AttestationResponse& answer) {
    return AttestationResponse{
        .nonce = answer.nonce,
        .signature = answer.signature,
        .public_key = answer.public_key,
        .sip_enabled = answer.sip_enabled,
        .secure_boot_enabled = answer.secure_boot_enabled,
    };
}

std::string encode(const ProviderMessage& message) {
    std::string out;
    encode_into(out, message);
    return out;
}

// Appends without clearing, so `out` may already hold text. A new message type in the variant
// needs its own write() overload, or the visit does not compile.
void encode_into(std::string& out, const ProviderMessage& message) {
    std::visit([&](const auto& m) { write(out, m); }, message);
}

Result<CoordinatorMessage> decode(std::string_view text) {
    // JSON allows a reader to skip a byte order mark, and nlohmann does; a frame never carries one.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("malformed JSON: byte order mark before the value");

    Json root;
    StrictHandler handler(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &handler);
    // The handler's own message is preferred, as it tells depth, trailing text and malformed input
    // apart; the plain text is the fallback for a stop without one.
    if (!ok || handler.error()) return fail(handler.error().value_or("malformed JSON"));
    // nlohmann reads a NUL byte as the end of input, so one after the object passes its check.
    if (text.find('\0') != std::string_view::npos) {
        return fail("trailing characters after the JSON object: NUL byte");
    }
    // The checks below look members up by name, which needs an object; `[]` ends here with
    // "expected a JSON object, found array".
    if (!root.is_object()) return fail(fmt::format("expected a JSON object, found {}", root.type_name()));

    auto type = required_string(root, handler, "type");
    if (!type) return fail(std::move(type.error()));

    if (*type == "inference_request") {
        auto id = required_string(root, handler, "request_id");
        if (!id) return fail(std::move(id.error()));
        // `body` is fetched by hand because it may be any JSON value, null included, while
        // required_string accepts just strings.
        const auto body = root.find("body");
        if (body == root.end()) return fail("missing member `body`");
        if (handler.repeated("body")) return fail("duplicate member `body`");
        // Moves the body out of the document instead of copying it, so `root` must not be read for
        // it afterwards.
        return InferenceRequest{std::move(*id), std::move(*body)};
    }
    if (*type == "cancel") {
        auto id = required_string(root, handler, "request_id");
        if (!id) return fail(std::move(id.error()));
        return Cancel{std::move(*id)};
    }
    if (*type == "attestation_challenge") {
        auto nonce = required_string(root, handler, "nonce");
        if (!nonce) return fail(std::move(nonce.error()));
        auto timestamp = required_string(root, handler, "timestamp");
        if (!timestamp) return fail(std::move(timestamp.error()));
        // The timestamp is passed on as the text received; its format is not checked here.
        return AttestationChallenge{std::move(*nonce), std::move(*timestamp)};
    }
    // Members a message does not need are ignored, but an unknown `type` is an error.
    return fail(fmt::format("unknown type {}", json_quoted(*type)));
}

void append_json_string(std::string& out, std::string_view s) {
    // Declared outside the if because `s` points into it for the rest of the function.
    std::string repaired;
    if (!text::is_valid_utf8(s)) {
        repaired = text::utf8_lossy(s);
        s = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b the loop stops at index 1, copies the "a", sets run to 2 and writes the escaped
        // quote; the append after the loop then adds the "b".
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

// Writes the shortest digits that read back as the same double, and keeps a fraction or an
// exponent in the text so that the value stays a float: 3.0 is written "3.0", not "3".
void append_json_number(std::string& out, double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The sign goes out first and the rest works on the absolute value. signbit also catches
    // negative zero, which becomes "-0.0".
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits as "d[.ddd]e±XX"; split into the digit string and exponent.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto epos = sci.find('e');
    std::string digits;
    // For 1500 the text is "1.5e+03", which leaves the digits "15" and the exponent 3.
    for (const char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(epos + 1);
    // from_chars accepts a minus sign but not a plus.
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    const int n = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= v < 10^kk
    if (kk > 0 && kk <= 16) {
        // No digits fall after the point, so zeros fill the gap: 1500 has digits "15" and kk 4,
        // giving "15", "00" and ".0".
        if (n <= kk) {
            out += digits;
            out.append(static_cast<std::size_t>(kk - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12.5".
            out.append(digits, 0, static_cast<std::size_t>(kk));
            out += '.';
            out.append(digits, static_cast<std::size_t>(kk));
        }
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Everything else gets an exponent without plus sign or padding: 1e16 has kk 17 and
        // becomes "1e16", and 0.00000015 becomes "1.5e-7".
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_i64(out, exp);
    }
}

// Calls itself once per nesting level, so the stack it uses grows with the depth of the document.
// For documents from decode, that depth is bounded by kMaxMessageDepth.
void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: append_bool(out, value.get<bool>()); break;
        // Signed, unsigned and floating values have separate cases so that large integers do not
        // pass through a double, which would lose digits above 2^53.
        case Json::value_t::number_integer: append_i64(out, value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: append_u64(out, value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: append_json_number(out, value.get<double>()); break;
        case Json::value_t::string: append_json_string(out, value.get_ref<const Json::string_t&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_json(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ',';
                first = false;
                // Keys here come from arbitrary documents, so they are escaped, unlike the fixed
                // names given to append_key.
                append_json_string(out, k);
                out += ':';
                append_json(out, v);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary: {
            // The same shape nlohmann's own writer gives a byte container.
            const auto& bin = value.get_binary();
            // Two bytes 1 and 2 without a subtype become {"bytes":[1,2],"subtype":null}.
            out += "{\"bytes\":[";
            for (std::size_t i = 0; i < bin.size(); ++i) {
                if (i) out += ',';
                append_u64(out, bin[i]);
            }
            out += "],\"subtype\":";
            if (bin.has_subtype()) {
                append_u64(out, bin.subtype());
            } else {
                out += "null";
            }
            out += '}';
            break;
        }
    }
}

namespace {

// A walk over the members of a top-level JSON object that reads only string tokens and skips every
// other value by its brackets, without parsing it.
class MemberWalk {
public:
    explicit MemberWalk(std::string_view text) : text_(text) {}

    bool open() {
        skip_space();
        return take('{');
    }
    // The next member's key and its value's text (a string token with its quotes, or the skipped
    // value); nothing at the object's end or where the text stops making sense.
    std::optional<std::pair<std::string_view, std::string_view>> next() {
        skip_space();
        if (at_ >= text_.size() || text_[at_] == '}') return std::nullopt;
        if (!first_ && !take(',')) return std::nullopt;
        first_ = false;
        skip_space();
        const auto key = string_token();
        if (!key) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        const bool is_string = at_ < text_.size() && text_[at_] == '"';
        const auto value = is_string ? string_token() : skipped_value();
        if (!value) return std::nullopt;
        return std::pair(*key, *value);
    }

private:
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string token, quotes included; nothing when it does not end.
    std::optional<std::string_view> string_token() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_ - 1;
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_ >= text_.size()) return std::nullopt;
        ++at_;
        return text_.substr(start, at_ - start);
    }
    // Any other value: up to the ',' or '}' that ends it at this level.
    std::optional<std::string_view> skipped_value() {
        const std::size_t start = at_;
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!string_token()) return std::nullopt;
                continue;
            }
            if (depth == 0 && (c == ',' || c == '}')) break;
            if (c == '[' || c == '{') ++depth;
            if ((c == ']' || c == '}') && depth > 0) --depth;
            ++at_;
        }
        if (at_ >= text_.size() || at_ == start) return std::nullopt;
        return text_.substr(start, at_ - start);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool first_ = true;
};

// The text of a string token, or nothing when it is no valid JSON string (a raw control
// character, invalid UTF-8, a lone surrogate).
std::optional<std::string> string_value(std::string_view token) {
    if (token.size() < 2 || token.front() != '"') return std::nullopt;
    try {
        return Json::parse(token).get<std::string>();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> readable_request_id(std::string_view text) {
    MemberWalk walk(text);
    if (!walk.open()) return std::nullopt;
    std::optional<std::string> type;
    std::vector<std::string_view> ids;
    while (auto member = walk.next()) {
        const auto key = string_value(member->first);
        if (!key) continue;
        if (*key == "type") type = string_value(member->second);
        if (*key == "request_id") ids.push_back(member->second);
    }
    if (type != "inference_request" || ids.size() != 1) return std::nullopt;
    return string_value(ids.front());
}

}  // namespace tolvi::protocol
