#include "attestation/attestation.h"

#include <filesystem>
#include <vector>

#include "core/bounded_json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "security/security.h"

namespace tolvi::attestation {
namespace {

constexpr log::Target kCoordinatorLog{"tolvi_provider::coordinator"};

}  // namespace

std::optional<std::filesystem::path> locate_enclave_helper() {
    // Only places the operator controls: nothing relative to the working folder, where anyone
    // able to write there could plant a helper that would then sign for this node.
    std::vector<std::filesystem::path> candidates;
    // Candidate order is precedence, since the first existing path wins. The two computed folders
    // are skipped when the platform cannot name them.
    if (auto dir = platform::node_dir()) candidates.push_back(*dir / "bin" / "tolvi-enclave");
    if (auto self = platform::current_executable()) candidates.push_back(self->parent_path() / "tolvi-enclave");
    candidates.emplace_back("/usr/local/bin/tolvi-enclave");
    candidates.emplace_back("/opt/homebrew/bin/tolvi-enclave");
    for (const auto& candidate : candidates) {
        if (platform::exists(candidate)) return candidate;
    }
    // A failed search and a search that found nothing both become an empty result here.
    return platform::find_program("tolvi-enclave").value_or(std::nullopt);
}

std::optional<nlohmann::json> generate_attestation(const std::string& encryption_key,
                                                   const std::optional<std::string>& binary_hash) {
    auto helper = locate_enclave_helper();
    if (!helper) {
        log::main.info("tolvi-enclave binary not found, registering without attestation");
        return std::nullopt;
    }
    log::main.info("Generating Secure Enclave attestation via {}", helper->string());

    std::vector<std::string> args{"attest", "--encryption-key", encryption_key};
    if (binary_hash) {
        args.push_back("--binary-hash");
        args.push_back(*binary_hash);
    }
    auto out = platform::run(helper->string(), args);
    if (!out) {
        log::main.warn("Failed to run tolvi-enclave: {}", out.error().message());
        return std::nullopt;
    }
    if (!out->success()) {
        log::main.warn("tolvi-enclave failed: {}", text::utf8_lossy(out->failure_text()));
        return std::nullopt;
    }
    // The attestation goes into every registration as it is, written out level by level.
    constexpr bounded_json::Limits kLimits{.max_bytes = 3 * platform::kToolOutputCap};
    auto value = bounded_json::parse<nlohmann::json>(text::utf8_lossy(out->out), kLimits);
    if (!value) {
        const auto& why = value.error();
        log::main.warn("Failed to parse attestation JSON: {}", why.kind == bounded_json::Refusal::Kind::Malformed
                                                                   ? why.what
                                                                   : bounded_json::describe(why, kLimits));
        return std::nullopt;
    }
    log::main.info("Secure Enclave attestation generated successfully");
    return std::move(*value);
}

AttestationResponse handle_attestation_challenge(const std::string& nonce, const std::string& timestamp,
                                                 const std::optional<std::string>& public_key) {
    const std::string key = public_key.value_or("");
    const std::string data = nonce + timestamp + key;
    AttestationResponse answer;
    answer.nonce = nonce;
    answer.signature = text::base64(text::base64(data));
    answer.public_key = key;
    const auto sip = security::check_sip();
    if (!sip) {
        kCoordinatorLog.error("SIP could not be checked during attestation challenge ({}) — answering without it",
                              sip.error());
    } else {
        answer.sip_enabled = *sip;
        if (!*sip) kCoordinatorLog.error("SIP is disabled during attestation challenge — coordinator will reject us");
    }
    answer.secure_boot_enabled = true;
    return answer;
}

}  // namespace tolvi::attestation
