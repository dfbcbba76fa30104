#include "security/security.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tolvi::security {
namespace {

constexpr log::Target kLog{"tolvi_provider::security"};
constexpr std::chrono::seconds kSipCheckLimit(10);
constexpr const char* kProfilesMarker = "/var/db/ConfigurationProfiles/Settings/.profilesAreInstalled";

// Judges stdout and stderr together, so it does not matter which stream carries the answer. A tool
// that could not be run counts as no evidence; the exit status is not consulted.
bool profiles_probe(std::vector<std::string> args) {
    auto out = platform::run("profiles", args);
    if (!out) return false;
    return profiles_output_positive(text::to_lower(text::utf8_lossy(out->out) + text::utf8_lossy(out->err)));
}

}  // namespace

// Keeps the OpenSSL context type out of the header. Sha256 owns this object and the context in it,
// and the deleted copy operations prevent a double free.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(new State) {
    state_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Callable only on an rvalue, because finalizing uses up the context: no update may follow.
// SHA-256 fills 32 bytes of the larger buffer, so len limits the result to 64 hex digits.
std::string Sha256::finalize_hex() && {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &len);
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return std::move(h).finalize_hex();
}

std::expected<bool, std::string> check_sip() {
    // A csrutil that hangs must not hold up what waits for the answer (a request, a challenge).
    platform::RunOptions options;
    options.timeout = kSipCheckLimit;
    auto out = platform::run(platform::host_program("/usr/bin/csrutil"), {"status"}, options);
    if (!out) {
        kLog.error("SIP check: failed to run csrutil: {}", out.error().message());
        return std::unexpected(fmt::format("failed to run csrutil: {}", out.error().message()));
    }
    if (!out->killed_because.empty()) {
        kLog.error("SIP check: csrutil did not answer within {}s", kSipCheckLimit.count());
        return std::unexpected(fmt::format("csrutil did not answer within {}s", kSipCheckLimit.count()));
    }
    if (out->status.signal != 0) {
        kLog.error("SIP check: csrutil was ended by {}", out->status.describe());
        return std::unexpected(fmt::format("csrutil was ended by {}", out->status.describe()));
    }
    if (sip_status_enabled(out->out)) {
        kLog.info("SIP check: System Integrity Protection is enabled");
        return true;
    }
    kLog.error("SIP check: System Integrity Protection is DISABLED — refusing to serve");
    return false;
}

bool check_sip_enabled() {
    const auto sip = check_sip();
    return sip && *sip;
}

bool sip_status_enabled(std::string_view csrutil_output) {
    // Only the status line counts: a partly disabled SIP reports "unknown (Custom
    // Configuration)" there and lists the protections still "enabled" below it.
    constexpr std::string_view kStatus = "System Integrity Protection status:";
    // The views below point into this copy, so it has to outlive the loop.
    const std::string output = text::utf8_lossy(csrutil_output);
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, end));
        // On a last line without a newline, end is npos and end + 1 would wrap to 0, reading the
        // same line forever; an empty rest ends the loop instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(kStatus)) continue;
        const std::string_view state = text::trim(line.substr(kStatus.size()));
        // The first status line decides, by whole-word comparison: "enabled." passes, while
        // "enabled (custom)." does not.
        return state == "enabled." || state == "enabled";
    }
    return false;
}

// Order matters: the specific markers win even if the text also says "no configuration profiles",
// and that phrase in turn overrules a bare "profileidentifier". The needles are lower-case, so
// input in another case would be missed.
bool profiles_output_positive(std::string_view lowered) {
    if (text::contains(lowered, "micromdm") || text::contains(lowered, "com.github.micromdm") ||
        text::contains(lowered, "tolvi") || text::contains(lowered, "attribute: profileidentifier")) {
        return true;
    }
    if (text::contains(lowered, "no configuration profiles")) return false;
    return text::contains(lowered, "profileidentifier");
}

bool check_mdm_enrolled() { return check_mdm_enrolled(kProfilesMarker); }

// Stops at the first hit, trying the marker file before any process is started. False means that
// none of the probes gave evidence, which includes probes that could not run.
bool check_mdm_enrolled(const std::filesystem::path& marker) {
    if (platform::exists(marker)) {
        kLog.debug("MDM check: profiles marker file exists");
        return true;
    }
    if (profiles_probe({"list"})) {
        kLog.debug("MDM check: found via profiles list");
        return true;
    }
    if (profiles_probe({"list", "-type", "enrollment"})) {
        kLog.debug("MDM check: found via profiles list -type enrollment");
        return true;
    }
    auto out = platform::run(platform::host_program("/usr/libexec/mdmclient"), {"QueryDeviceInformation"});
    if (!out) return false;
    const std::string lowered = text::to_lower(text::utf8_lossy(out->out));
    if (text::contains(lowered, "enrolled") || text::contains(lowered, "serverurl")) {
        kLog.debug("MDM check: found via mdmclient");
        return true;
    }
    return false;
}

std::expected<void, std::string> verify_security_posture() {
    const auto sip = check_sip();
    if (!sip)
        return std::unexpected(
            fmt::format("SIP could not be checked ({}) — cannot safely serve inference requests", sip.error()));
    if (!*sip) return std::unexpected("SIP is disabled — cannot safely serve inference requests");
    if (auto problem = platform::verify_bundle_signature()) return std::unexpected(*problem);
    return {};
}

std::optional<std::string> self_binary_hash() {
    auto exe = platform::current_executable();
    if (!exe) return std::nullopt;
    auto bytes = platform::read_file(*exe);
    if (!bytes) return std::nullopt;
    std::string digest = sha256_hex(*bytes);
    kLog.info("Binary self-hash ({}): {}", exe->string(), digest.substr(0, 16));
    return digest;
}

std::expected<std::string, std::string> verify_backend_integrity(std::string_view name) {
    const auto found = platform::find_program(name);
    // Two layers to unpack: the outer error means the search itself failed, an empty inner value
    // means it ran and found nothing.
    if (!found) return std::unexpected(fmt::format("failed to locate {}: {}", name, found.error().message()));
    if (!*found) return std::unexpected(fmt::format("{} not found on PATH", name));
    const std::string path = (*found)->string();
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(fmt::format("failed to hash {} at {}", name, path));
    std::string digest = sha256_hex(*bytes);
    // The log gets the first and last 8 of the 64 digits; the caller gets them all.
    kLog.info("Backend integrity: {} hash = {}...{}", name, digest.substr(0, 8), digest.substr(digest.size() - 8));
    return digest;
}

}  // namespace tolvi::security
