// The coordinator link's wire format.
//
// Decoding: any text either decodes or is refused with a reason. Whatever decodes, written back
// out with the wire writers (append_json_string, append_json) and decoded again, is the same
// message, and writing that one out gives the same text.
//
// Encoding: the agent's messages carry outside text (request ids, model names, whole request
// bodies in an attestation, numbers). Each encoded message must read back, with a plain JSON
// parser, as exactly what went in: raw bytes after the lossy UTF-8 repair, documents equal,
// numbers to the bit.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/text.h"
#include "fuzz_check.h"
#include "protocol/protocol.h"

namespace {

using namespace tolvi;
using protocol::Json;

// The coordinator's side of the format, built from the same pieces the agent writes with.
std::string write_back(const protocol::CoordinatorMessage& message) {
    std::string out;
    if (const auto* r = std::get_if<protocol::InferenceRequest>(&message)) {
        out = R"({"type":"inference_request","request_id":)";
        protocol::append_json_string(out, r->request_id);
        out += R"(,"body":)";
        protocol::append_json(out, r->body);
    } else if (const auto* c = std::get_if<protocol::Cancel>(&message)) {
        out = R"({"type":"cancel","request_id":)";
        protocol::append_json_string(out, c->request_id);
    } else {
        const auto& a = std::get<protocol::AttestationChallenge>(message);
        out = R"({"type":"attestation_challenge","nonce":)";
        protocol::append_json_string(out, a.nonce);
        out += R"(,"timestamp":)";
        protocol::append_json_string(out, a.timestamp);
    }
    out += '}';
    return out;
}

bool same(const protocol::CoordinatorMessage& a, const protocol::CoordinatorMessage& b) {
    if (a.index() != b.index()) return false;
    if (const auto* r = std::get_if<protocol::InferenceRequest>(&a)) {
        const auto& s = std::get<protocol::InferenceRequest>(b);
        return r->request_id == s.request_id && r->body == s.body;
    }
    if (const auto* c = std::get_if<protocol::Cancel>(&a))
        return c->request_id == std::get<protocol::Cancel>(b).request_id;
    const auto& x = std::get<protocol::AttestationChallenge>(a);
    const auto& y = std::get<protocol::AttestationChallenge>(b);
    return x.nonce == y.nonce && x.timestamp == y.timestamp;
}

Json parse_encoded(const protocol::ProviderMessage& message, std::string_view type) {
    const std::string text = protocol::encode(message);
    Json doc = Json::parse(text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded());
    FUZZ_CHECK(doc.is_object());
    FUZZ_CHECK(!doc.empty() && doc.begin().key() == "type" && doc["type"] == std::string(type));
    return doc;
}

// A number as written and read back: the same bits, or null when it is not finite.
void check_number(const Json& read, double written) {
    if (!std::isfinite(written)) {
        FUZZ_CHECK(read.is_null());
        return;
    }
    FUZZ_CHECK(read.is_number_float());
    FUZZ_CHECK(std::bit_cast<std::uint64_t>(read.get<double>()) == std::bit_cast<std::uint64_t>(written));
}

// Outside text and a document travelling in the agent's messages.
void check_encoding(const std::string& text, const std::optional<Json>& document, double number, std::uint16_t status) {
    const std::string repaired = text::utf8_lossy(text);

    const Json error = parse_encoded(protocol::InferenceError{text, text, status}, "inference_error");
    FUZZ_CHECK(error["request_id"] == repaired && error["error"] == repaired && error["status_code"] == status);

    const Json chunk = parse_encoded(protocol::InferenceResponseChunk{text, text}, "inference_response_chunk");
    FUZZ_CHECK(chunk["request_id"] == repaired && chunk["data"] == repaired);

    protocol::Heartbeat beat;
    beat.active_model = text;
    const Json heartbeat = parse_encoded(beat, "heartbeat");
    FUZZ_CHECK(heartbeat["active_model"] == repaired);

    protocol::Register reg;
    reg.hardware.chip_name = text;
    reg.models.push_back(models::ModelInfo{text, text, std::nullopt, std::nullopt, 0, number});
    reg.backend = text;
    reg.attestation = document;
    reg.prefill_tps = number;
    const Json registered = parse_encoded(reg, "register");
    FUZZ_CHECK(registered["hardware"]["chip_name"] == repaired);
    FUZZ_CHECK(registered["models"][0]["id"] == repaired && registered["models"][0]["model_type"] == repaired);
    check_number(registered["models"][0]["estimated_memory_gb"], number);
    check_number(registered["prefill_tps"], number);
    if (document) {
        FUZZ_CHECK(registered["attestation"] == *document);
    } else {
        FUZZ_CHECK(!registered.contains("attestation"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);

    // The last eight bytes double as a number for the encoders, the first two as a status code.
    double number = 0;
    if (size >= sizeof number) std::memcpy(&number, data + size - sizeof number, sizeof number);
    const auto status = static_cast<std::uint16_t>(size >= 2 ? data[0] << 8 | data[1] : 500);

    auto decoded = protocol::decode(input);
    if (!decoded) {
        check_encoding(std::string(input), std::nullopt, number, status);
        return 0;
    }

    const std::string written = write_back(*decoded);
    auto again = protocol::decode(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*decoded, *again));
    FUZZ_CHECK(write_back(*again) == written);

    if (const auto* r = std::get_if<protocol::InferenceRequest>(&*decoded)) {
        check_encoding(r->request_id, r->body, number, status);
    } else if (const auto* c = std::get_if<protocol::Cancel>(&*decoded)) {
        check_encoding(c->request_id, std::nullopt, number, status);
    } else {
        const auto& a = std::get<protocol::AttestationChallenge>(*decoded);
        check_encoding(a.nonce + a.timestamp, Json(a.timestamp), number, status);
    }
    return 0;
}
