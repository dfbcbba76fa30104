// Host posture (SIP, device management), the serving gate, and SHA-256 measurements of the
// agent's own executable and of the inference backend.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::security {

// Whether System Integrity Protection is on, as "csrutil status" reports it; an error saying why
// when csrutil could not answer (not started, killed at its deadline or by a signal): that is not
// knowing, never a report that SIP is off.
std::expected<bool, std::string> check_sip();
// True when System Integrity Protection is on; false when it is off or could not be checked.
bool check_sip_enabled();
// The verdict on the output of "csrutil status".
bool sip_status_enabled(std::string_view csrutil_output);

// True when any of the four enrollment probes finds device management.
bool check_mdm_enrolled();
// The same with another marker file path (tests).
bool check_mdm_enrolled(const std::filesystem::path& marker);

// The verdict of one "profiles" probe on its combined, lower-cased output.
bool profiles_output_positive(std::string_view lowered);

// Success, or the reason serving is refused.
std::expected<void, std::string> verify_security_posture();

// SHA-256 of the running executable, or nothing when it cannot be read.
std::optional<std::string> self_binary_hash();

// SHA-256 of the named executable found on PATH, or why it could not be measured.
std::expected<std::string, std::string> verify_backend_integrity(std::string_view name);

// SHA-256 over bytes appended in order, as lower-case hex.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    std::string finalize_hex() &&;

private:
    struct State;
    State* state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace tolvi::security
