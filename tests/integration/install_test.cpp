// install on the simulated Mac: listing and choice, downloads and their fall-backs, enrollment,
// the posture gate. SIP is switched off where a test should stop before serving.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/child.h"
#include "support/model_cache.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

using namespace tolvi;
using namespace std::chrono_literals;
using test::Sandbox;

namespace {

// Compared as the end of the error output, since the tools run during the download may write there
// first. Seeing it proves that `install` got through the model step and stopped at the posture
// check.
const char* kSipOff =
    "Error: Cannot serve with security checks failing: SIP is disabled — cannot safely serve inference requests\n";

// A machine with `gb` GB for models, enrolled, SIP off (so install ends at step 5).
void prepare(Sandbox& box, std::uint64_t gb) {
    // The 4 GB added here are the reserve that the program subtracts again: for 16 the Mac reports
    // 20 GiB, and 16 GB are available for models.
    box.set("sysctl/hw.memsize", std::to_string((gb + 4) * test::kGiB));
    // An enrolled Mac skips step 3, so the first line of input goes to the model choice.
    box.set("mdm", "enrolled");
    box.set("sip", "disabled");
}

// Returns the first matching line, or an empty string, which then fails the caller's `starts_with`
// check with a readable message.
std::string line_with(const std::string& out, const std::string& needle) {
    for (const auto& l : test::lines_of(out)) {
        if (l.find(needle) != std::string::npos) return l;
    }
    return "";
}

}  // namespace

// The first run goes through the whole listing and downloads the default model; the second, in the
// same sandbox, has to recognise what the first left in the cache.
TEST(Install, ListingDefaultChoiceAndHuggingFaceDownload) {
    Sandbox box;
    prepare(box, 16);
    // A lone newline is the user pressing Enter, which takes the default.
    const auto out = box.run({"install"}, std::string("\n"));
    EXPECT_EQ(out.status.code, 1);
    EXPECT_TRUE(out.err.ends_with(kSipOff)) << out.err;
    const auto text = test::without_logs(out.out);
    // The step shows the installed 20 GB, not the 16 GB that remain for models, which appear only
    // in step 4.
    EXPECT_TRUE(
        text.starts_with("╔══════════════════════════════════════════╗\n"
                         "║       Tolvi Provider Setup               ║\n"
                         "╚══════════════════════════════════════════╝\n\n"
                         "Step 1/6: Detecting hardware...\n"
                         "  ✓ Apple M3 Max (20 GB RAM, 40 GPU cores, 400 GB/s bandwidth)\n\n"
                         "Step 2/6: Initializing configuration...\n"))
        << text;
    const auto home = box.home().string();
    // Only the start of the wallet address is compared, because the rest depends on the wallet's
    // key.
    EXPECT_NE(text.find("  ✓ Config: " + home +
                        "/Library/Application Support/tolvi/provider.toml\n"
                        "  ✓ Node key: " +
                        home + "/.tolvi/node_key\n  ✓ Wallet: 0x"),
              std::string::npos);
    // With 16 GB the 6.0 GB model fits and the 17.0 GB one does not. Models that are too large get
    // [-] instead of a number, so the valid answers are 1 to 5, and the default is the last that
    // fits. The model check comes before the posture check, so the download is finished although
    // serving is then refused.
    EXPECT_NE(text.find("Step 3/6: MDM enrollment...\n  ✓ Already enrolled in MDM — skipping\n\n"
                        "Step 4/6: Setting up inference model...\n  Available memory: 16 GB\n\n"
                        "  [1] Qwen2.5 0.5B   0.4 GB  0.5B dense                Tiny (testing)    fits\n"
                        "  [2] Qwen2.5 1.5B   1.0 GB  1.5B dense                Very light    fits\n"
                        "  [3] Qwen2.5 3B   2.0 GB  3B dense                  Light    fits\n"
                        "  [4] Llama 3.2 3B   2.0 GB  3B dense                  Meta Llama    fits\n"
                        "  [5] Qwen3.5 9B   6.0 GB  9B dense                  Balanced    fits\n"
                        "  [-] Qwen3.5 27B  17.0 GB  27B dense                 High quality  ✗ too large\n"
                        "  [-] Qwen3.5 35B-A3B  22.0 GB  35B MoE, 3B active        Fast + smart  ✗ too large\n"
                        "  [-] Qwen3.5 122B  76.0 GB  122B MoE, 10B active      Best quality  ✗ too large\n\n"
                        "  Select a model [1-5] (or press Enter for [5]):\n"
                        "  → Selected: Qwen3.5 9B (mlx-community/Qwen3.5-9B-MLX-4bit)\n"
                        "  Downloading model from Tolvi CDN...\n"
                        "  Model not yet available on Tolvi CDN. Trying HuggingFace...\n"
                        "  ✓ Model downloaded from HuggingFace\n\n"
                        "Step 5/6: Verifying security posture...\n"
                        "  ✗ Security check failed: SIP is disabled — cannot safely serve inference requests\n"),
              std::string::npos)
        << text;
    // The Hub cache names a model's folder by putting "--" where the id has its slash, after the
    // prefix "models--".
    EXPECT_TRUE(
        std::filesystem::exists(box.home() / ".cache/huggingface/hub/models--mlx-community--Qwen3.5-9B-MLX-4bit"));

    // Run again: the model is found now, nothing is downloaded, state is kept.
    const auto again = box.run({"install"}, std::string("5\n"));
    EXPECT_NE(again.out.find("Balanced  ✓ ready\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("  ✓ Model already downloaded: mlx-community/Qwen3.5-9B-MLX-4bit\n"), std::string::npos);
    // The missing download line is what shows that the cached copy was used; the ready mark alone
    // would not rule out a second download.
    EXPECT_EQ(again.out.find("Downloading model"), std::string::npos);
}

// The answer is read leniently: whatever is not a usable number ends in the default and not in an
// error. The second half covers a machine where no listed model fits.
TEST(Install, ChoiceRules) {
    // `answer` is the exact input, so an empty string means that input ended without a line,
    // unlike "\n", which is Enter.
    struct Case {
        std::uint64_t gb;
        std::string answer;
        std::string selected;
    };
    // 0 is taken as the first entry and spaces around a number are ignored. 99, abc, -1 and the
    // end of input give the default. The last two rows pin the limit: a model fits when it needs
    // exactly what is available, so 6 GB takes the 6.0 GB model and 1 GB the 1.0 GB one.
    const Case cases[] = {
        {16, "0\n", "Qwen2.5 0.5B"}, {16, "1\n", "Qwen2.5 0.5B"}, {16, " 3 \n", "Qwen2.5 3B"},
        {16, "99\n", "Qwen3.5 9B"},  {16, "abc\n", "Qwen3.5 9B"}, {16, "", "Qwen3.5 9B"},
        {16, "-1\n", "Qwen3.5 9B"},  {6, "\n", "Qwen3.5 9B"},     {1, "\n", "Qwen2.5 1.5B"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        prepare(box, c.gb);
        box.hide_programs({"curl"});  // no download attempt worth waiting for
        const auto out = box.run({"install"}, c.answer);
        // The bracket after the name makes the match cover the complete name, not just its
        // beginning.
        EXPECT_TRUE(line_with(out.out, "→ Selected:").starts_with("  → Selected: " + c.selected + " ("))
            << c.gb << " GB, answer '" << c.answer << "': " << line_with(out.out, "→ Selected:");
    }

    Sandbox none;
    // 0 GB for models means a Mac with 4 GiB, all of it held back by the reserve.
    prepare(none, 0);
    const auto nothing = none.run({"install"}, std::string("\n"));
    EXPECT_EQ(nothing.status.code, 1);
    EXPECT_EQ(nothing.err, "Error: No models fit in 0 GB available memory\n");
    // The listing is printed before the error, so the user sees what each model would need; even
    // the smallest has no number here.
    EXPECT_NE(nothing.out.find("  [-] Qwen2.5 0.5B   0.4 GB"), std::string::npos);

    // A model named on the command line skips the listing and the memory check: the same sandbox
    // that was just refused now gets as far as step 5.
    const auto given = none.run({"install", "--model", "someone/Custom-MLX"}, std::string());
    EXPECT_TRUE(given.err.ends_with(kSipOff)) << given.err;
    EXPECT_EQ(given.out.find("Select a model"), std::string::npos);
    EXPECT_NE(given.out.find("  Model not yet available on Tolvi CDN. Trying HuggingFace...\n"), std::string::npos);
    // The probe went out with an empty short name.
    EXPECT_NE(test::read(none.sim() / "calls.log").find("huggingface_hub.snapshot_download\tsomeone/Custom-MLX"),
              std::string::npos);
}

// Two cases in one sandbox: a model already in the cache, then an id full of quotes that has to
// pass through unchanged.
TEST(Install, ReadyModelOnATooLargeLineAndQuotedModelIds) {
    Sandbox box;
    prepare(box, 4);
    // The model is put into the Hub cache before the run, where `install` looks for it, so no
    // download should be needed.
    test::add_model(box.home() / ".cache/huggingface/hub", "mlx-community/Qwen2.5-0.5B-4bit", 100 << 20);
    const auto out = box.run({"install"}, std::string("1\n"));
    EXPECT_NE(out.out.find("Tiny (testing)  ✓ ready\n"), std::string::npos);
    EXPECT_NE(out.out.find("  ✓ Model already downloaded: mlx-community/Qwen2.5-0.5B-4bit\n"), std::string::npos);

    // A model id that tries to leave its quoted literal reaches the download as plain text.
    const std::string evil = "o/x'); open('" + (box.root() / "pwned").string() + "', 'w'); print('";
    // The simulated Hub download fails with this text, which leads to the advice about logging in
    // instead of the general one.
    box.set("huggingface_hub.fail", "401 Client Error\n");
    box.use_python_version("3.9.6");  // macOS's own: named before the Python download
    const auto quoted = box.run({"install", "--model", evil}, std::string());
    // Pasted into Python source between single quotes, the id would end the literal after x, call
    // `open` to create this file and start a new literal. If the file exists, the id was run as
    // code.
    EXPECT_FALSE(std::filesystem::exists(box.root() / "pwned"));
    // Needed beside the check above: the file would also be missing if no download had been tried.
    // The log shows that it was, with the id complete.
    EXPECT_NE(test::read(box.sim() / "calls.log").find("huggingface_hub.snapshot_download\t" + evil),
              std::string::npos);
    // The warning shows only major and minor version, 3.9 for 3.9.6, and does not stop the
    // attempt: the download still runs and fails by its own error.
    EXPECT_NE(quoted.out.find("  Model not yet available on Tolvi CDN. Trying HuggingFace...\n"
                              "  ⚠ Python 3.9: current huggingface_hub and mlx-lm need 3.10 or newer (Homebrew's "
                              "python@3.12, or a virtual environment)\n"
                              "  ⚠ Could not download model. It may require HuggingFace authentication.\n"
                              "    Run: hf auth login\n"
                              "    Then: hf download " +
                              evil + "\n"),
              std::string::npos);
}

// A local TLS server stands in for the CDN, so the first download step succeeds for real. The
// cases then make the later tools fail one after another, and each time the printed messages and
// the state of the Hub cache have to agree.
TEST(Install, CdnThenAwsThenHuggingFace) {
    // The certificate carries the CDN's host name, so `curl` can verify it as usual even though
    // the server is on this machine.
    test::TestCa ca("models.tolvi.io");
    ASSERT_TRUE(ca.ok());
    test::TempDir www;
    // Only this small file is served over HTTPS. The full copy comes from the `aws` call that the
    // first case looks up in the log.
    test::write(www.path() / "Qwen2.5-0.5B-4bit" / "config.json", "{\"model_type\":\"qwen2\"}\n");
    const auto port = test::free_port();
    // With `-WWW`, `s_server` serves files relative to its working directory, hence the `cd`.
    // `exec` replaces the shell, so the child process is the server itself and stopping the child
    // stops it.
    test::Child cdn("sh", {"-c", "cd '" + www.path().string() + "' && exec '" + std::string(TOLVI_OPENSSL) +
                                     "' s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                                     ca.cert() + "' -key '" + ca.key() + "'"});
    // Waits for the server to accept connections, pausing 20 ms between at most 200 tries, about 4
    // seconds of sleep in all. Without `-f`, `curl` succeeds on any HTTP status, so the missing
    // page does not matter, only that TLS and an answer work.
    for (int i = 0; i < 200; ++i) {
        if (std::system(("curl -s -o /dev/null --cacert '" + ca.ca() + "' --connect-to models.tolvi.io:443:127.0.0.1:" +
                         std::to_string(port) + " https://models.tolvi.io/")
                            .c_str()) == 0) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }

    // The tools share the console, so their own output may stand between these lines. refs/main
    // names the snapshot a download filled: the CDN's "main", the Hub's commit; none when both failed.
    struct Case {
        std::vector<std::string> fail;
        std::vector<std::string> expect;
        std::optional<std::string> ref;
    };
    // With no failure the CDN copy is complete and is recorded as "main". Without `aws` the Hub
    // takes over and records a commit of 40 characters. With both failing, the user gets the
    // command for copying by hand, with the same target folder.
    const Case cases[] = {
        {{}, {"  Downloading model from Tolvi CDN...", "  ✓ Model downloaded from Tolvi CDN"}, "main"},
        {{"aws.fail"},
         {"  AWS CLI not available. Trying HuggingFace...", "  ✓ Model downloaded from HuggingFace"},
         std::string(40, '0')},
        {{"aws.fail", "huggingface_hub.fail"},
         {"  AWS CLI not available. Trying HuggingFace...", "  ⚠ Could not download model. Download manually:",
          "    aws s3 sync s3://tolvi-models/Qwen2.5-0.5B-4bit/ "
          "~/.cache/huggingface/hub/models--mlx-community--Qwen2.5-0.5B-4bit/snapshots/main/ --no-sign-request"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Sandbox box;
        prepare(box, 16);
        // curl reads ~/.curlrc: the CDN host is sent to the local server, which the test CA vouches for.
        test::write(box.home() / ".curlrc", "connect-to = \"models.tolvi.io:443:127.0.0.1:" + std::to_string(port) +
                                                "\"\ncacert = \"" + ca.ca() + "\"\n");
        for (const auto& f : c.fail) box.set(f, "no\n");
        const auto out = box.run({"install"}, std::string("1\n"));
        std::size_t at = 0;
        for (const auto& line : c.expect) {
            // Each search starts where the previous line was found, which enforces the order.
            // Starting at that line's leading newline also lets neighbouring lines share the
            // newline between them. After one miss `at` is `npos`, so the later lines fail too.
            at = out.out.find("\n" + line + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << out.out;
        }
        const auto hub = box.home() / ".cache/huggingface/hub";
        const auto repo = hub / "models--mlx-community--Qwen2.5-0.5B-4bit";
        const auto snapshot = repo / "snapshots/main";
        // This holds in every case: the file comes from the CDN before `aws` is called, so it
        // stays even when the rest of the copy fails.
        EXPECT_EQ(test::read(snapshot / "config.json"), "{\"model_type\":\"qwen2\"}\n");
        if (c.ref) {
            EXPECT_EQ(test::read(repo / "refs/main"), *c.ref);
        } else {
            // After a failed download the snapshot holds little more than its configuration.
            // Without a ref, the Hub's lookup does not take that folder for a finished model.
            EXPECT_FALSE(std::filesystem::exists(repo / "refs"));
        }
        if (c.fail.empty()) {
            // The log separates arguments with tabs. The target must be the very snapshot folder
            // that refs/main names, and the request must be unsigned, as users have no credentials
            // for the bucket.
            EXPECT_NE(test::read(box.sim() / "calls.log")
                          .find("aws\ts3\tsync\ts3://tolvi-models/Qwen2.5-0.5B-4bit/\t" + snapshot.string() +
                                "\t--region\tus-east-1\t--no-sign-request"),
                      std::string::npos);
            // huggingface_hub's own rule (refs/main, then that snapshot) finds the CDN copy without
            // the Hub; a ref naming a missing folder finds nothing.
            const auto resolve = [&](const std::string& expected) {
                platform::RunOptions options;
                options.env = {{"PYTHONPATH", std::nullopt}, {"HOME", box.home().string()}};
                auto ran = platform::run("python3",
                                         {(test::source_dir() / "tests/python/hub_resolution.py").string(),
                                          hub.string(), "mlx-community/Qwen2.5-0.5B-4bit", expected},
                                         options);
                // Two failures are told apart here: the script could not be started, which gives
                // the error message, or it ran and did not succeed, which gives its output.
                EXPECT_TRUE(ran && ran->success()) << (ran ? ran->out + ran->err : ran.error().message());
            };
            // The working ref has to be tried first, because the next step overwrites it with a
            // name that has no snapshot folder.
            resolve(snapshot.string());
            test::write(repo / "refs/main", "gone");
            resolve("missing");
        }
    }
}

// Step 3 on a Mac that is not enrolled: a profile that cannot be fetched skips the step, and one
// that can makes the program wait for the user.
TEST(Install, EnrollmentProfile) {
    test::DevCoordinator dc;
    Sandbox box;
    prepare(box, 16);
    // Undoes the enrolled state set by `prepare`; otherwise step 3 would be skipped and no profile
    // requested.
    box.unset("mdm");
    box.hide_programs({"curl"});
    // A failed profile download does not wait for Enter, so the single line of input is still
    // there for the model choice.
    const auto missing = box.run({"install", "--profile-url", dc.url() + "/missing"}, std::string("1\n"));
    EXPECT_NE(missing.out.find("Step 3/6: MDM enrollment...\n  Downloading enrollment profile...\n"
                               "  ⚠ Could not download profile (HTTP 404 Not Found). Skipping MDM enrollment.\n"
                               "    You can enroll later: tolvi-provider enroll\n\nStep 4/6"),
              std::string::npos)
        << missing.out;

    // Served: saved, opened, one line read for it, then the model choice reads the next line.
    const auto served = box.run({"install", "--profile-url", dc.url() + "/enroll.mobileconfig"}, std::string("\n2\n"));
    EXPECT_NE(served.out.find("  Opening enrollment profile...\n"
                              "  Install it in System Settings → General → Device Management\n"
                              "  (Only queries security status — no access to personal data)\n\n"
                              "  Press Enter after installing (or to skip)...\n\nStep 4/6"),
              std::string::npos)
        << served.out;
    // Entry 2 is chosen only if the enrollment prompt took exactly one line. Had it read more, the
    // choice would have found no input and taken the default.
    EXPECT_NE(served.out.find("  → Selected: Qwen2.5 1.5B"), std::string::npos);
    // The profile goes to the sandbox's temporary folder, and the same path must then be handed to
    // `open`.
    EXPECT_TRUE(std::filesystem::exists(box.tmp() / "Tolvi-Enroll.mobileconfig"));
    EXPECT_NE(test::read(box.sim() / "calls.log").find("open\t" + (box.tmp() / "Tolvi-Enroll.mobileconfig").string()),
              std::string::npos);
}
