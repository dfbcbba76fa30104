// doctor, earnings, enroll and unenroll against the dev coordinator on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "security/security.h"
#include "support/child.h"
#include "support/model_cache.h"
#include "support/raw_server.h"
#include "support/sandbox.h"

using namespace tolvi;
using test::DevCoordinator;
using test::Sandbox;

namespace {

// A port nothing listens on: bound, then closed again.
std::string refused_url() { return "http://127.0.0.1:9"; }

}  // namespace

// Hardware, SIP, enclave and Python pass with the sandbox's defaults. Enrollment, a node key, a
// model and a reachable coordinator have to be arranged first.
TEST(Doctor, AllChecksPass) {
    Sandbox box;
    DevCoordinator coordinator({"--providers", "3"});
    ASSERT_FALSE(coordinator.url().empty());
    box.set("mdm", "enrolled");
    // `init` is run for the node key it creates, which check 7 looks for.
    ASSERT_EQ(box.run({"init"}).status.code, 0);
    test::add_model(box.home() / ".cache/huggingface/hub", "mlx-community/Tiny-4bit", 1 << 20);
    const auto out = box.run({"doctor", "--coordinator", coordinator.url()});
    EXPECT_EQ(out.status.code, 0);
    // Nothing but the log lines is removed before the comparison, so this also shows that no list
    // of issues follows when all checks pass.
    EXPECT_EQ(test::without_logs(out.out),
              "Tolvi Doctor — System Diagnostics\n\n"
              "1. Hardware detection........... ✓ Apple M3 Max (64 GB, 40 GPU cores)\n"
              "2. System Integrity Protection.. ✓ Enabled\n"
              "3. Secure Enclave.............. ✓ Available\n"
              "4. MDM enrollment.............. ✓ Enrolled\n"
              "5. Python + mlx-lm............. ✓ mlx-lm 0.32.0+sim\n"
              "6. Downloaded models........... ✓ 1 model(s) found\n"
              "7. Node encryption key......... ✓ Generated\n"
              "8. Coordinator connectivity.... ✓ Online (3 providers)\n"
              "\nResult: 8/8 checks passed\n"
              "\nAll good! Start serving with: tolvi-provider serve\n")
        << out.out;
}

// Several checks fail at once, to show that a failure does not stop the later ones and that each
// adds its advice in turn.
TEST(Doctor, FailuresAreListedInCheckOrder) {
    Sandbox box;
    box.set("sip", "disabled");
    box.hide_programs({"python3"});
    DevCoordinator coordinator({"--health-status", "503"});
    const auto out = box.run({"doctor", "--coordinator", coordinator.url()});
    // Failed checks are a finding and not an error of the command, so the exit code stays 0.
    EXPECT_EQ(out.status.code, 0);
    const auto text = test::without_logs(out.out);
    EXPECT_NE(text.find("2. System Integrity Protection.. ✗ DISABLED — provider cannot serve safely\n"),
              std::string::npos);
    EXPECT_NE(text.find("5. Python + mlx-lm............. ✗ Not installed\n"), std::string::npos);
    EXPECT_NE(text.find("8. Coordinator connectivity.... ✗ HTTP 503 Service Unavailable\n"), std::string::npos);
    // Only hardware and Secure Enclave pass. The issues are numbered on their own, so the first
    // belongs to check 2 and the last to check 8. Enrollment, models and the node key fail merely
    // because the sandbox is new.
    EXPECT_NE(text.find("\nResult: 2/8 checks passed\n\nIssues to fix:\n"
                        "  1. SIP is disabled. Enable via Recovery Mode: csrutil enable\n"
                        "  2. Run: tolvi-provider enroll\n"
                        "  3. Install: pip3 install mlx-lm\n"
                        "  4. Download: hf download mlx-community/Qwen3.5-9B-MLX-4bit\n"
                        "  5. Run: tolvi-provider init\n"
                        "  6. Coordinator returned HTTP 503 Service Unavailable\n"),
              std::string::npos)
        << text;
}

// A python3 older than 3.10 is named under the Python check, which keeps its verdict and count.
TEST(Doctor, APythonOlderThan310IsNamed) {
    // Builds the whole warning line. It takes the version as the program prints it, without the
    // patch number.
    const auto warning = [](const char* version) {
        return fmt::format(
            "  ⚠ Python {}: current huggingface_hub and mlx-lm need 3.10 or newer (Homebrew's "
            "python@3.12, or a virtual environment)\n",
            version);
    };
    struct Case {
        const char* version;
        std::string after_verdict;
    };
    // The parts are compared as numbers: 3.10 is newer than 3.9, although as text it would sort
    // before it. The release candidate shows that letters after the patch number do not get in the
    // way.
    const Case cases[] = {{"3.9.6", warning("3.9")}, {"2.7.18", warning("2.7")}, {"3.10.0", ""}, {"3.13.0rc1", ""}};
    for (const auto& c : cases) {
        Sandbox box;
        box.use_python_version(c.version);
        const auto out = box.run({"doctor", "--coordinator", refused_url()});
        EXPECT_EQ(out.status.code, 0);
        const auto text = test::without_logs(out.out);
        // The expected text runs from the verdict straight into check 6. With an empty
        // `after_verdict` any line in between fails the test, so this also proves that the newer
        // versions get no warning.
        EXPECT_NE(text.find("5. Python + mlx-lm............. ✓ mlx-lm 0.32.0+sim\n" + c.after_verdict +
                            "6. Downloaded models"),
                  std::string::npos)
            << c.version << "\n"
            << text;
        // Hardware, SIP, enclave and Python pass; enrollment, models, node key and coordinator do
        // not in a new sandbox. The count is the same for old and new versions, since the warning
        // does not change the verdict.
        EXPECT_NE(text.find("\nResult: 4/8 checks passed\n"), std::string::npos) << text;
    }
    // No python3 at all: the verdict says so, and no version line.
    Sandbox none;
    none.hide_programs({"python3"});
    const auto out = none.run({"doctor", "--coordinator", refused_url()});
    EXPECT_NE(out.out.find("5. Python + mlx-lm............. ✗ Not installed\n6. "), std::string::npos) << out.out;
}

// Failures that come from outside the program: a tool that reports an error, a helper missing from
// PATH and a coordinator that refuses the connection.
TEST(Doctor, HardwareFailureEnclaveFallbackAndUnreachableCoordinator) {
    Sandbox box;
    box.set("sysctl/hw.model.fail", "no such key\n");
    // The helper only under ~/.tolvi/bin: PATH without it, the home copy passes.
    box.hide_programs({});
    const auto sim_bin = test::source_dir() / "sim" / "bin";
    // A folder of links to all simulated programs except the enclave helper, so that the helper is
    // the only one the search cannot find.
    const auto only = box.root() / "sim-bin";
    std::filesystem::create_directories(only);
    for (const auto& e : std::filesystem::directory_iterator(sim_bin)) {
        if (e.path().filename() != "tolvi-enclave")
            std::filesystem::create_symlink(e.path(), only / e.path().filename());
    }
    // The simulated programs come first because PATH is searched from left to right; a real tool
    // of the same name in the second folder must not win.
    box.set_path(only.string() + ":" + (box.root() / "visible-bin").string());
    std::filesystem::create_directories(box.home() / ".tolvi" / "bin");
    // Now the copy under the home directory is the only helper left, so a passing check 3 proves
    // that this place is searched as well.
    std::filesystem::copy_file(sim_bin / "tolvi-enclave", box.home() / ".tolvi" / "bin" / "tolvi-enclave");

    const auto started = std::chrono::steady_clock::now();
    const auto out = box.run({"doctor", "--coordinator", refused_url()});
    // An unreachable coordinator must not hold up the report; 8 seconds leave room for all the
    // simulated tools to run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(out.status.code, 0);
    const auto text = test::without_logs(out.out);
    EXPECT_NE(text.find("1. Hardware detection........... ✗ Failed: sysctl -n hw.model failed: no such key\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("3. Secure Enclave.............. ✓ Available\n"), std::string::npos);
    EXPECT_NE(text.find("6. Downloaded models........... ✗ No models\n"), std::string::npos);
    // The text after the colon comes from the network layer and is left open here.
    EXPECT_NE(text.find("8. Coordinator connectivity.... ✗ Unreachable: "), std::string::npos);
    EXPECT_NE(text.find("  1. Hardware detection failed\n"), std::string::npos);
    // Matched from the dot on, so the issue's position in the list does not matter, only that the
    // address is quoted as given.
    EXPECT_NE(text.find(". Cannot reach coordinator at " + refused_url() + "\n"), std::string::npos);

    // A helper on PATH that fails is not retried from the home directory.
    Sandbox failing;
    // This sandbox keeps its normal PATH, so the helper is found there, runs and fails.
    failing.set("tolvi-enclave.fail", "broken\n");
    std::filesystem::create_directories(failing.home() / ".tolvi" / "bin");
    std::filesystem::copy_file(sim_bin / "tolvi-enclave", failing.home() / ".tolvi" / "bin" / "tolvi-enclave");
    const auto f = failing.run({"doctor", "--coordinator", refused_url()});
    // The failing helper is reported in these words even though it is on PATH, so the message
    // alone does not tell where to look.
    EXPECT_NE(f.out.find("3. Secure Enclave.............. ✗ tolvi-enclave not found\n"), std::string::npos);
}

// Any successful health answer counts as online; the body only supplies the number of providers
// and may be of any form.
TEST(Doctor, ProvidersMemberAsItStandsAndTrailingSlashKept) {
    Sandbox box;
    struct Case {
        std::vector<std::string> args;
        const char* verdict;
    };
    // The member is printed as JSON, so a string keeps its quotes. A missing member, a body that
    // is not JSON and an array instead of an object all come out as null.
    const Case cases[] = {
        {{"--health-body", R"({"providers":"many"})"}, "✓ Online (\"many\" providers)"},
        {{"--health-body", R"({"status":"ok"})"}, "✓ Online (null providers)"},
        {{"--health-body", "not json"}, "✓ Online (null providers)"},
        {{"--health-body", "[3]"}, "✓ Online (null providers)"},
    };
    for (const auto& c : cases) {
        DevCoordinator coordinator(c.args);
        const auto out = box.run({"doctor", "--coordinator", coordinator.url()});
        EXPECT_NE(out.out.find(c.verdict), std::string::npos) << c.args[1] << "\n" << out.out;
    }
    DevCoordinator coordinator;
    // The slash is not trimmed before the path is appended, so the coordinator is asked for a path
    // it does not know.
    const auto slash = box.run({"doctor", "--coordinator", coordinator.url() + "/"});
    EXPECT_NE(slash.out.find("✗ HTTP 404 Not Found"), std::string::npos);
}

// First the normal case in full, then answers that are odd but accepted, then the ones that end in
// an error or count as offline.
TEST(Earnings, OnlineBalanceAndFallbacks) {
    Sandbox box;
    DevCoordinator coordinator({"--providers", "12", "--balance-micro-usd", "250"});
    const auto out = box.run({"earnings", "--coordinator", coordinator.url()});
    ASSERT_EQ(out.status.code, 0) << out.err;
    // The wallet key is created by the run above and read here from the simulated keychain, so the
    // expected address is worked out independently of the program's output.
    const auto key = test::read(box.sim() / "keychain" / "io.tolvi.provider+wallet-private-key");
    // SHA-256 gives 64 hex digits. Dropping the first 24 leaves 40, the last 20 bytes of the hash.
    const auto address = "0x" + security::sha256_hex(key).substr(24);
    // 250 micro-USD are 250 divided by 1,000,000 dollars, shown with six decimals as $0.000250.
    EXPECT_EQ(test::without_logs(out.out),
              "Tolvi Earnings\n\n"
              "Wallet: " +
                  address +
                  "\n\n"
                  "Coordinator: online (12 providers connected)\n\n"
                  "Earnings:\n  Balance:    $0.000250\n  Micro-USD:  250\n\n"
                  "Payout: earnings are settled to your wallet address\n"
                  "  via Stripe (USD) or Tempo blockchain (pathUSD).\n");
    // The balance belongs to a wallet, so the request must carry in its header the same address
    // that was shown to the user.
    EXPECT_TRUE(coordinator.process().wait_for_line("balance request X-Provider-Wallet=" + address));

    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    // The dollar amount is used only when it is a string, and then as it stands; a number such as
    // 1.25 gives zero. Micro-USD must be an integer of 64 bits with sign: -7 is kept, while 1.5,
    // the string "12" and 9223372036854775808, one above the maximum, become 0. A balance answered
    // with 404 or 401 is reported as not yet available.
    const Case cases[] = {
        {{"--balance-body", R"({"balance_usd":1.25,"balance_micro_usd":-7})"},
         "  Balance:    $0.000000\n  Micro-USD:  -7\n"},
        {{"--balance-body", R"({"balance_usd":"3.5","balance_micro_usd":1.5})"},
         "  Balance:    $3.5\n  Micro-USD:  0\n"},
        {{"--balance-body", R"({"balance_micro_usd":9223372036854775808})"}, "  Micro-USD:  0\n"},
        {{"--balance-body", R"({"balance_micro_usd":"12"})"}, "  Micro-USD:  0\n"},
        {{"--balance-status", "404"},
         "Earnings: not yet available\n  Earnings accumulate as you serve inference requests.\n"
         "  The coordinator credits your wallet after each job.\n\nPayout:"},
        {{"--balance-status", "401"}, "Earnings: not yet available\n"},
        {{"--health-body", R"({"status":"ok"})"}, "Coordinator: online (null providers connected)\n"},
    };
    for (const auto& c : cases) {
        DevCoordinator dc(c.args);
        const auto r = box.run({"earnings", "--coordinator", dc.url()});
        // None of these answers is an error to the caller, not even a refused balance request.
        EXPECT_EQ(r.status.code, 0) << c.args[1];
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args[1] << "\n" << r.out;
    }

    // A success body that is not JSON ends with an error, after the empty line.
    DevCoordinator garbage({"--balance-body", "<html>"});
    const auto bad = box.run({"earnings", "--coordinator", garbage.url()});
    EXPECT_EQ(bad.status.code, 1);
    // The balance is decoded before its heading is printed, so the output stops after the
    // coordinator line and the empty line.
    EXPECT_TRUE(test::without_logs(bad.out).ends_with("connected)\n\n")) << bad.out;
    EXPECT_EQ(bad.err.rfind("Error: error decoding response body", 0), 0u) << bad.err;

    const auto offline = box.run({"earnings", "--coordinator", refused_url()});
    // Being offline is an expected state with its own message, unlike the undecodable body above,
    // which ends with exit code 1.
    EXPECT_EQ(offline.status.code, 0);
    EXPECT_TRUE(test::without_logs(offline.out)
                    .ends_with("Coordinator: offline or unreachable (" + refused_url() +
                               ")\n\nCannot fetch earnings while coordinator is offline.\n"));
    // Here an error status counts as offline, while `doctor` names the status it received.
    DevCoordinator unhealthy({"--health-status", "500"});
    EXPECT_NE(box.run({"earnings", "--coordinator", unhealthy.url()}).out.find("offline or unreachable"),
              std::string::npos);
}

// The profile's fixed path in the temporary folder may already hold something. A file and a link
// are tried there, then failures at each later stage.
TEST(Enroll, DownloadsSavesAndOpensTheProfile) {
    Sandbox box;
    DevCoordinator coordinator;
    const auto profile = box.tmp() / "Tolvi-Enroll.mobileconfig";
    // An earlier download at the same path must be replaced and must not stop the command.
    test::write(profile, "old");
    const auto out = box.run({"enroll", "--profile-url", coordinator.url() + "/enroll.mobileconfig"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "Tolvi MDM Enrollment\n\nDownloading enrollment profile...\n  Downloaded to " +
                           profile.string() +
                           "\n\nOpening System Settings → Profiles...\nClick Install on the Tolvi profile.\n\n"
                           "After installing, verify with: tolvi-provider doctor\n");
    EXPECT_NE(test::read(profile).find("io.tolvi.mdm.enrollment"), std::string::npos);
    EXPECT_NE(test::read(box.sim() / "calls.log").find("open\t" + profile.string()), std::string::npos);

    // A link planted at the profile's path (the temporary folder is shared) is replaced, and what
    // it pointed to is left alone.
    const auto victim = box.root() / "victim";
    test::write(victim, "precious");
    // The path still holds the profile from the run above, and a link cannot be created where a
    // file exists.
    std::filesystem::remove(profile);
    std::filesystem::create_symlink(victim, profile);
    ASSERT_EQ(box.run({"enroll", "--profile-url", coordinator.url() + "/enroll.mobileconfig"}).status.code, 0);
    EXPECT_EQ(test::read(victim), "precious");
    // Together with the unchanged target this shows that the link itself was replaced. Writing
    // through it would have left the link in place and overwritten the file behind it.
    EXPECT_FALSE(std::filesystem::is_symlink(profile));
    EXPECT_NE(test::read(profile).find("io.tolvi.mdm.enrollment"), std::string::npos);

    // A failing "open" does not matter.
    box.set("open.fail", "no GUI\n");
    // The profile is already saved by then and the printed advice tells the user what to do, so
    // the command still succeeds.
    EXPECT_EQ(box.run({"enroll", "--profile-url", coordinator.url() + "/enroll.mobileconfig"}).status.code, 0);

    // A new sandbox, because the old one already holds a profile and the check for a missing file
    // below would mean nothing there.
    Sandbox fresh;
    const auto missing = fresh.run({"enroll", "--profile-url", coordinator.url() + "/missing.mobileconfig"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.err, "Error: Failed to download profile: HTTP 404 Not Found\n");
    EXPECT_FALSE(std::filesystem::exists(fresh.tmp() / "Tolvi-Enroll.mobileconfig"));

    const auto refused = fresh.run({"enroll", "--profile-url", refused_url() + "/p"});
    EXPECT_EQ(refused.status.code, 1);
    // `rfind` with position 0 tests only the beginning, so whatever the system adds after the
    // reason is not compared.
    EXPECT_EQ(refused.err.rfind("Error: error sending request for url (" + refused_url() + "/p): connection refused",
                                0),
              0u)
        << refused.err;
}

// A server that sends the head and then stalls the body ends the download after its limit.
TEST(Enroll, AStalledDownloadEndsAtItsLimit) {
    Sandbox box;
    // The head promises 1000 bytes but only the first 5 are sent, so the client goes on waiting
    // for the rest.
    test::RawServer stalled({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<?xml"}, {""}});
    const auto started = std::chrono::steady_clock::now();
    const auto out = box.run({"enroll", "--profile-url", stalled.url("/p")});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.status.code, 1);
    EXPECT_NE(out.err.find("operation timed out"), std::string::npos) << out.err;
    // The bounds enclose a limit of about 30 seconds: not cut short, and not left hanging. This
    // test therefore takes at least that long.
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(45));
    // The part that did arrive must not be saved, or `open` could later be given a broken profile.
    EXPECT_FALSE(std::filesystem::exists(box.tmp() / "Tolvi-Enroll.mobileconfig"));
}

// The first half tries answers that must leave everything alone; the second confirms and checks
// item by item what goes and what stays.
TEST(Unenroll, OnlyAnExactYesRemovesTheLocalData) {
    // Upper case, a short y, an empty line and the end of input all count as no. Declining is a
    // normal outcome with exit code 0.
    for (const char* answer : {"YES\n", "y\n", "\n", "", "no\n"}) {
        Sandbox box;
        ASSERT_EQ(box.run({"init"}).status.code, 0);
        const auto out = box.run({"unenroll"}, std::string(answer));
        EXPECT_EQ(out.status.code, 0);
        EXPECT_TRUE(out.out.ends_with("Type 'yes' to confirm:\n  Skipped cleanup\n")) << answer << out.out;
        EXPECT_TRUE(std::filesystem::exists(box.home() / ".tolvi" / "node_key"));
    }

    Sandbox box;
    ASSERT_EQ(box.run({"init"}).status.code, 0);
    // Makes sure that there is a wallet key in the keychain for the cleanup to remove; `init`
    // provides the configuration and the node key.
    ASSERT_EQ(box.run({"wallet"}).status.code, 0);
    box.set("mdm", "enrolled");
    test::write(box.home() / ".tolvi" / "enclave_key.data", "k");
    test::write(box.home() / ".tolvi" / "bin" / "keep", "k");
    const auto config_dir = box.home() / "Library" / "Application Support" / "tolvi";
    // Spaces around the word are ignored, so only the word itself has to be exact.
    const auto out = box.run({"unenroll"}, std::string("  yes  \n"));
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(test::without_logs(out.out),
              "Tolvi Unenrollment\n\n"
              "MDM profile found. To remove:\n"
              "  System Settings → General → Device Management\n"
              "  Click on the Tolvi profile → Remove\n\n"
              "Opening System Settings...\n\n"
              "Clean up local Tolvi data? This removes:\n"
              "  - Config directory: " +
                  config_dir.string() +
                  "\n"
                  "  - Node key: ~/.tolvi/node_key\n"
                  "  - Enclave key: ~/.tolvi/enclave_key.data\n"
                  "  - Wallet key from Keychain\n\n"
                  "Type 'yes' to confirm:\n"
                  "  ✓ Local data and wallet cleaned up\n");
    EXPECT_FALSE(std::filesystem::exists(config_dir));
    EXPECT_FALSE(std::filesystem::exists(box.home() / ".tolvi" / "node_key"));
    EXPECT_FALSE(std::filesystem::exists(box.home() / ".tolvi" / "enclave_key.data"));
    EXPECT_FALSE(std::filesystem::exists(box.sim() / "keychain" / "io.tolvi.provider+wallet-private-key"));
    // Only the files listed in the prompt are removed. The `.tolvi` folder also holds other
    // things, such as helper programs under `bin`, and these must survive.
    EXPECT_TRUE(std::filesystem::exists(box.home() / ".tolvi" / "bin" / "keep"));
    // The settings page is opened because the user has to remove the MDM profile by hand; the
    // command deals only with local data.
    EXPECT_NE(test::read(box.sim() / "calls.log")
                  .find("open\tx-apple.systempreferences:com.apple.preferences.configurationprofiles"),
              std::string::npos);

    // Again, with everything already gone: still reported as cleaned up.
    box.unset("mdm");
    // Cleaning up is repeatable: files and a wallet key that no longer exist do not count as
    // failures.
    const auto again = box.run({"unenroll"}, std::string("yes\n"));
    EXPECT_NE(again.out.find("No Tolvi MDM profile found. Nothing to remove.\n"), std::string::npos);
    EXPECT_TRUE(again.out.ends_with("  ✓ Local data and wallet cleaned up\n"));
    // `status` looks at the same places on its own, so it confirms the cleanup independently of
    // what `unenroll` claims.
    const auto status = box.run({"status"});
    EXPECT_NE(status.out.find(
                  "  Config file:  Not created (run: tolvi-provider init)\n  Node key:     ✗ Not generated\n"
                  "  Enclave key:  ✗ Not generated\n"),
              std::string::npos);
}
