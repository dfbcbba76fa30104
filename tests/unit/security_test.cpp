// Posture checks and measurements against the stand-in tools.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "security/security.h"
#include "support/sim_env.h"

using namespace tolvi;

// The table fixes which words win. "micromdm" makes the answer positive even after the "no
// configuration profiles" sentence, but a profile identifier after that sentence does not. Empty
// or unrelated output is negative, so a positive needs evidence in the text.
TEST(Security, ProfilesProbeVerdicts) {
    struct Case {
        const char* text;
        bool positive;
    };
    const Case cases[] = {
        {"there are no configuration profiles installed", false},
        {"attribute: profileidentifier: com.example.wifi", true},
        {"_computerlevel[1] profileidentifier: com.example", true},
        {"there are no configuration profiles installed\nmicromdm", true},
        {"no configuration profiles ... profileidentifier", false},
        {"enrolled via tolvi", true},
        {"com.github.micromdm.enroll", true},
        {"", false},
        {"some unrelated output", false},
    };
    for (const auto& c : cases) EXPECT_EQ(security::profiles_output_positive(c.text), c.positive) << c.text;
}

// Only the status line's own word counts.
TEST(Security, SipStatusLine) {
    const struct {
        const char* output;
        bool enabled;
    } cases[] = {
        {"System Integrity Protection status: enabled.\n", true},
        {"System Integrity Protection status: enabled", true},
        {"\r\nSystem Integrity Protection status:  enabled. \r\n", true},
        {"System Integrity Protection status: disabled.\n", false},
        {"System Integrity Protection status: unknown (Custom Configuration).\n\nConfiguration:\n"
         "\tKext Signing: enabled\n\tFilesystem Protections: disabled\n",
         false},
        {"System Integrity Protection status: enabled (Custom Configuration).\n", false},
        {"Configuration: enabled somewhere\n", false},
        {"enabled\n", false},
        {"", false},
    };
    // Spaces, line ends and one closing full stop around the word are tolerated. Anything else
    // after it, such as "(Custom Configuration)", makes the answer false, and so does "enabled"
    // without the status label.
    for (const auto& c : cases) EXPECT_EQ(security::sip_status_enabled(c.output), c.enabled) << c.output;
}

TEST(Security, SipFromCsrutil) {
    test::SimEnv sim;
    EXPECT_TRUE(security::check_sip_enabled());
    sim.set("sip", "disabled");
    EXPECT_FALSE(security::check_sip_enabled());
    // A partly disabled SIP lists protections still "enabled" under an "unknown" status line.
    sim.set("sip", "custom");
    EXPECT_FALSE(security::check_sip_enabled());
    sim.unset("sip");
    // stdout is what counts, and the exit status is not examined.
    sim.set("csrutil.fail", "enabled\n");
    EXPECT_FALSE(security::check_sip_enabled());

    EXPECT_EQ(security::verify_security_posture().error(), "SIP is disabled — cannot safely serve inference requests");
    sim.unset("csrutil.fail");
    EXPECT_TRUE(security::verify_security_posture());

    // A csrutil that cannot answer is not a report that SIP is off.
    sim.set("csrutil.fail", "");
    EXPECT_EQ(security::check_sip(), false);
    sim.unset("csrutil.fail");
    test::ScopedEnv path("PATH", sim.path_with_only({}));
    EXPECT_FALSE(security::check_sip_enabled());
    const auto unknown = security::check_sip();
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("failed to run csrutil: ")) << unknown.error();
    EXPECT_EQ(security::verify_security_posture().error(),
              "SIP could not be checked (" + unknown.error() + ") — cannot safely serve inference requests");
}

TEST(Security, MdmProbesRunInOrderAndStopAtTheFirstPositive) {
    test::SimEnv sim;
    const auto marker = sim.root() / "marker";
    const auto no_marker = sim.root() / "absent";

    // An empty marker file is enough, since its existence decides. The empty call list shows that
    // no tool was started.
    test::write(marker, "");
    EXPECT_TRUE(security::check_mdm_enrolled(marker));
    EXPECT_TRUE(sim.calls().empty());

    EXPECT_FALSE(security::check_mdm_enrolled(no_marker));
    // A negative answer takes all three probes. Each recorded call is the program and its
    // arguments joined by tabs.
    EXPECT_EQ(sim.calls(), (std::vector<std::string>{"profiles\tlist", "profiles\tlist\t-type\tenrollment",
                                                     "mdmclient\tQueryDeviceInformation"}));

    // Clearing the record first makes the next comparison cover this one check only.
    sim.clear_calls();
    sim.set("profiles.list.out", "attribute: profileIdentifier: io.example\n");
    EXPECT_TRUE(security::check_mdm_enrolled(no_marker));
    EXPECT_EQ(sim.calls(), std::vector<std::string>{"profiles\tlist"});

    sim.clear_calls();
    sim.unset("profiles.list.out");
    sim.set("profiles.enrollment.out", "ProfileIdentifier found\n");
    EXPECT_TRUE(security::check_mdm_enrolled(no_marker));
    // Two calls rather than three: the enrollment listing was positive, so mdmclient was not
    // asked.
    EXPECT_EQ(sim.calls().size(), 2u);

    // Without "profiles", mdmclient alone decides; any "enrolled" counts, even "Not enrolled".
    sim.unset("profiles.enrollment.out");
    test::ScopedEnv path("PATH", sim.path_with_only({"mdmclient"}));
    EXPECT_FALSE(security::check_mdm_enrolled(no_marker));
    sim.set("mdmclient.out", "Not Enrolled\n");
    EXPECT_TRUE(security::check_mdm_enrolled(no_marker));
    sim.set("mdmclient.out", "ServerURL = https://mdm\n");
    EXPECT_TRUE(security::check_mdm_enrolled(no_marker));
    // mdmclient.out still holds the ServerURL text, so the negative result comes from the tool
    // being absent, not from quiet output. Missing tools mean "not enrolled" here, whereas a
    // missing csrutil fails the SIP check.
    test::ScopedEnv none("PATH", sim.path_with_only({}));
    EXPECT_FALSE(security::check_mdm_enrolled(no_marker));
}

TEST(Security, DigestsMatchSha256) {
    EXPECT_EQ(security::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Feeding "ab" and then "c" must give the digest of "abc", so splitting the input cannot
    // change the result. Finalizing takes the hasher as an rvalue, and it is not used again.
    security::Sha256 h;
    h.update("ab");
    h.update("c");
    EXPECT_EQ(std::move(h).finalize_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto self = security::self_binary_hash();
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, security::sha256_hex(test::read(*platform::current_executable())));

    test::SimEnv sim;
    test::write(sim.root() / "bin" / "vllm-mlx", "#!/bin/sh\necho fake\n");
    // The mode is replaced with 0700. The execute bit is needed because a PATH lookup passes over
    // files that cannot be executed.
    std::filesystem::permissions(sim.root() / "bin" / "vllm-mlx", std::filesystem::perms::owner_all);
    // The system folders stay on PATH so that the lookup can run its own "which".
    test::ScopedEnv path("PATH", (sim.root() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(security::verify_backend_integrity("vllm-mlx").value(), security::sha256_hex("#!/bin/sh\necho fake\n"));
    EXPECT_EQ(security::verify_backend_integrity("no-such-backend").error(), "no-such-backend not found on PATH");
    // Now "which" itself cannot be started, which is reported as a failure to locate, distinct
    // from the "not found on PATH" answer above.
    test::ScopedEnv nowhere("PATH", "/nonexistent");
    EXPECT_EQ(security::verify_backend_integrity("vllm-mlx").error(),
              "failed to locate vllm-mlx: No such file or directory (os error 2)");
}
