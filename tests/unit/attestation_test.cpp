// The enclave helper's attestation and the challenge answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "attestation/attestation.h"
#include "core/text.h"
#include "support/sim_env.h"

using namespace tolvi;
using attestation::generate_attestation;

// Each expected entry is one whole call with its arguments joined by tabs. Comparing the full log
// also proves that the helper ran exactly once per request, and that without a hash the
// --binary-hash option is dropped, not passed empty.
TEST(Attestation, HelperArgumentsAndAnyJsonValue) {
    test::SimEnv sim;
    auto with_hash = generate_attestation("KEY=", std::string("abc123"));
    ASSERT_TRUE(with_hash);
    EXPECT_EQ((*with_hash)["encryption_key"], "KEY=");
    EXPECT_EQ(sim.calls(),
              std::vector<std::string>{"tolvi-enclave\tattest\t--encryption-key\tKEY=\t--binary-hash\tabc123"});

    sim.clear_calls();
    EXPECT_TRUE(generate_attestation("KEY=", std::nullopt));
    EXPECT_EQ(sim.calls(), std::vector<std::string>{"tolvi-enclave\tattest\t--encryption-key\tKEY="});

    struct Case {
        const char* out;
        std::optional<nlohmann::json> want;
    };
    // The output must be exactly one JSON value of whatever kind. White space around it is
    // accepted, while empty output or text after the value gives no attestation.
    const Case cases[] = {
        {" \"just a string\"\n", nlohmann::json("just a string")},
        {"[1,2]", nlohmann::json::array({1, 2})},
        {"42", nlohmann::json(42)},
        {"", std::nullopt},
        {"{\"a\":1} trailing", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        sim.set("tolvi-enclave.out", c.out);
        EXPECT_EQ(generate_attestation("K", std::nullopt), c.want) << c.out;
    }
    sim.set("tolvi-enclave.fail", "no enclave\n");
    EXPECT_EQ(generate_attestation("K", std::nullopt), std::nullopt);
}

TEST(Attestation, NoHelperMeansNoAttestation) {
    test::SimEnv sim;
    // Declared after sim, so it is destroyed first: PATH goes back to the simulated value before
    // SimEnv restores the real one.
    test::ScopedEnv path("PATH", sim.path_with_only({}));
    EXPECT_EQ(attestation::locate_enclave_helper(), std::nullopt);
    EXPECT_EQ(generate_attestation("K", std::nullopt), std::nullopt);
}

// A helper planted in (or above) the working folder is never the one run; the operator's own
// folder is.
TEST(Attestation, HelperIsLookedForOnlyWhereTheOperatorPutsIt) {
    test::SimEnv sim;
    test::ScopedEnv path("PATH", sim.path_with_only({}));
    const auto work = sim.root() / "work" / "here";
    // One copy lies directly in the working folder, the other in a build folder under its parent,
    // so both a lookup in the current folder and one that climbs upwards would be caught.
    for (const auto& planted :
         {work / "tolvi-enclave", sim.root() / "work" / "enclave" / ".build" / "release" / "tolvi-enclave"}) {
        std::filesystem::create_directories(planted.parent_path());
        std::filesystem::copy_file(std::filesystem::path(TOLVI_SOURCE_DIR) / "sim" / "bin" / "tolvi-enclave", planted);
    }
    const auto before = std::filesystem::current_path();
    // The working folder belongs to the whole process. Both results are therefore stored and the
    // old folder is restored before anything is checked, and before sim deletes the folder the
    // process stands in.
    std::filesystem::current_path(work);
    const auto planted_found = attestation::locate_enclave_helper();
    // HOME points into the sandbox here, so this is the per-user location and the real home folder
    // stays untouched.
    const auto own = sim.home() / ".tolvi" / "bin" / "tolvi-enclave";
    std::filesystem::create_directories(own.parent_path());
    std::filesystem::copy_file(std::filesystem::path(TOLVI_SOURCE_DIR) / "sim" / "bin" / "tolvi-enclave", own);
    const auto own_found = attestation::locate_enclave_helper();
    std::filesystem::current_path(before);
    EXPECT_EQ(planted_found, std::nullopt);
    EXPECT_EQ(own_found, own);
}

TEST(Attestation, ChallengeAnswer) {
    test::SimEnv sim;
    const auto a = attestation::handle_attestation_challenge("abc", "1", std::nullopt);
    EXPECT_EQ(a.nonce, "abc");
    EXPECT_EQ(a.signature, text::base64(text::base64("abc1")));
    EXPECT_EQ(a.signature, "WVdKak1RPT0=");
    EXPECT_EQ(a.public_key, "");
    EXPECT_EQ(a.sip_enabled, std::optional(true));
    EXPECT_TRUE(a.secure_boot_enabled);

    sim.set("sip", "disabled");
    const auto b = attestation::handle_attestation_challenge("n", "2026", std::string("PK="));
    EXPECT_EQ(b.signature, text::base64(text::base64("n2026PK=")));
    EXPECT_EQ(b.public_key, "PK=");
    EXPECT_EQ(b.sip_enabled, std::optional(false));
    EXPECT_TRUE(b.secure_boot_enabled);

    // A csrutil that cannot be run tells nothing about SIP: the answer leaves the state out.
    test::ScopedEnv path("PATH", sim.path_with_only({}));
    const auto c = attestation::handle_attestation_challenge("n", "2026", std::nullopt);
    EXPECT_EQ(c.sip_enabled, std::nullopt);
    EXPECT_EQ(c.signature, text::base64(text::base64("n2026")));
}
