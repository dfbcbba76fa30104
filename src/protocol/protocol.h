// The JSON messages exchanged with the coordinator, one per WebSocket text frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "attestation/attestation.h"
#include "core/bounded_json.h"
#include "core/error.h"
#include "hardware/hardware.h"
#include "models/models.h"

namespace tolvi::protocol {

using Json = nlohmann::ordered_json;  // keeps member order as received or built

// ---- agent -> coordinator ----

struct Register {
    hardware::HardwareInfo hardware;
    std::vector<models::ModelInfo> models;
    std::string backend;
    std::optional<std::string> public_key;
    std::optional<std::string> wallet_address;
    std::optional<Json> attestation;  // present-but-null is written as null
    // The message's form has room for both speeds; the node leaves them out of every registration.
    std::optional<double> prefill_tps;
    std::optional<double> decode_tps;
};

enum class ProviderStatus { Idle, Serving };

struct ProviderStats {
    std::uint64_t requests_served = 0;
    std::uint64_t tokens_generated = 0;
};

// The node always sends the defaults (idle, no model, zero counters); see send_heartbeat.
struct Heartbeat {
    ProviderStatus status = ProviderStatus::Idle;
    std::optional<std::string> active_model;
    ProviderStats stats;
};

struct InferenceResponseChunk {
    std::string request_id;
    std::string data;
};

struct UsageInfo {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    bool operator==(const UsageInfo&) const = default;
};

struct InferenceComplete {
    std::string request_id;
    UsageInfo usage;
};

struct InferenceError {
    std::string request_id;
    std::string error;
    std::uint16_t status_code = 500;
};

// The challenge answer; sip_enabled and secure_boot_enabled are optional on the wire but the
// agent always fills them.
struct AttestationResponse {
    std::string nonce;
    std::string signature;
    std::string public_key;
    std::optional<bool> sip_enabled;
    std::optional<bool> secure_boot_enabled;
};

using ProviderMessage =
    std::variant<Register, Heartbeat, InferenceResponseChunk, InferenceComplete, InferenceError, AttestationResponse>;

AttestationResponse to_message(const attestation::AttestationResponse& answer);

// Compact JSON, "type" first, members in their fixed order, absent optionals left out.
// Arrays and objects nested deeper than this make a coordinator message malformed.
inline constexpr std::size_t kMaxMessageDepth = bounded_json::kMaxDepth;

std::string encode(const ProviderMessage& message);
// The same text, appended to `out`.
void encode_into(std::string& out, const ProviderMessage& message);

// ---- coordinator -> agent ----

struct InferenceRequest {
    std::string request_id;
    Json body;  // exactly as received
};

struct Cancel {
    std::string request_id;
};

struct AttestationChallenge {
    std::string nonce;
    std::string timestamp;
};

using CoordinatorMessage = std::variant<InferenceRequest, Cancel, AttestationChallenge>;

// Strict decoding of one frame's text; the error says what is wrong.
Result<CoordinatorMessage> decode(std::string_view text);

// For a text that failed to decode: its request id, when it still plainly is an inference request
// (a top-level object whose "type" is "inference_request", with exactly one "request_id" holding
// a valid string), so that the request can be answered with an error. Other values are skipped
// unread, so what broke the decoding (a number out of range, a lone surrogate, nesting too deep,
// the text cut short after the id) does not stop the reading.
std::optional<std::string> readable_request_id(std::string_view text);

// JSON text helpers shared with other writers of the wire format.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, double v);  // shortest round-trip form; null if not finite
void append_json(std::string& out, const Json& value);

}  // namespace tolvi::protocol
