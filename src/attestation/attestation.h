// Evidence about this machine for the coordinator: the enclave helper's attestation at start-up,
// and the answer to an attestation challenge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvi::attestation {

struct AttestationResponse {
    std::string nonce;
    std::string signature;
    std::string public_key;
    // Nothing when SIP could not be checked: the answer then leaves the state out rather than
    // report SIP off.
    std::optional<bool> sip_enabled;
    bool secure_boot_enabled = true;
    bool operator==(const AttestationResponse&) const = default;
};

// The file in the node folder where the enclave helper keeps its own key. The agent never reads
// or writes it: status says whether it exists, and unenroll removes it.
inline constexpr const char* kEnclaveKeyFile = "enclave_key.data";

// Where the enclave helper is: the first existing fixed location, else what "which" finds.
std::optional<std::filesystem::path> locate_enclave_helper();

// The helper's attestation (any single JSON value, unchanged), or nothing when it is missing or
// fails; every problem is logged.
std::optional<nlohmann::json> generate_attestation(const std::string& encryption_key,
                                                   const std::optional<std::string>& binary_hash);

// The answer to a challenge: the SIP state is asked anew every time.
AttestationResponse handle_attestation_challenge(const std::string& nonce, const std::string& timestamp,
                                                 const std::optional<std::string>& public_key);

}  // namespace tolvi::attestation
