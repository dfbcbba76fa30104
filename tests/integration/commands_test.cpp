// status, models, wallet, benchmark and logs on the simulated Mac.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "security/security.h"
#include "support/model_cache.h"
#include "support/sandbox.h"

using namespace tolvi;
using test::Sandbox;

namespace {

std::filesystem::path hub(const Sandbox& box) { return box.home() / ".cache" / "huggingface" / "hub"; }

// Sets the machine's memory so that `available` GB are left for models.
void available_gb(const Sandbox& box, std::uint64_t available) {
    // Four GB are added because the machine keeps that much back: 8 available needs 12 GiB in
    // hw.memsize, just as 64 GB total is reported as 60 available.
    box.set("sysctl/hw.memsize", std::to_string((available + 4) * test::kGiB));
}

}  // namespace

TEST(Status, FreshMachineThenInitialised) {
    Sandbox box;
    const auto fresh = box.run({"status"});
    ASSERT_EQ(fresh.status.code, 0) << fresh.err;
    // The whole report is compared, spacing included, after the log lines that share stdout have
    // been taken out; log_events then checks those lines apart.
    EXPECT_EQ(test::without_logs(fresh.out),
              "Tolvi Provider Status\n\n"
              "Hardware:\n"
              "  Chip:       Apple M3 Max\n"
              "  Memory:     64 GB total, 60 GB available\n"
              "  GPU:        40 cores\n"
              "  Bandwidth:  400 GB/s\n\n"
              "Security:\n"
              "  SIP:              ✓ Enabled\n"
              "  Secure Enclave:   ✓ Available (Apple Silicon)\n"
              "  MDM enrolled:     ✗ No\n\n"
              "Config:\n"
              "  Config file:  Not created (run: tolvi-provider init)\n"
              "  Node key:     ✗ Not generated\n"
              "  Enclave key:  ✗ Not generated\n\n"
              "Models: 0 downloaded\n");
    EXPECT_EQ(test::log_events(fresh.out),
              std::vector<std::string>{
                  "INFO tolvi_provider::security: SIP check: System Integrity Protection is enabled"});

    ASSERT_EQ(box.run({"init"}).status.code, 0);
    box.set("sip", "disabled");
    box.set("mdm", "enrolled");
    // The content is arbitrary text and the key still counts as generated, so status must not
    // depend on parsing it.
    test::write(box.home() / ".tolvi" / "enclave_key.data", "opaque");
    test::add_model(hub(box), "mlx-community/Small-4bit", 500 * 1024 * 1024);
    test::add_model(hub(box), "mlx-community/Tiny-4bit", 100 * 1024 * 1024);
    const auto later = box.run({"status"});
    ASSERT_EQ(later.status.code, 0) << later.err;
    const auto text = test::without_logs(later.out);
    EXPECT_NE(text.find("  SIP:              ✗ DISABLED\n"), std::string::npos);
    EXPECT_NE(text.find("  MDM enrolled:     ✓ Yes\n"), std::string::npos);
    EXPECT_NE(text.find("  Config file:  " + (box.home() / "Library/Application Support/tolvi/provider.toml").string() +
                        "\n"
                        "  Node key:     ✓ Generated\n  Enclave key:  ✓ Generated\n"),
              std::string::npos);
    // Sizes are shown with a fifth added: 100 MiB is 0.098 GiB and gives 0.117, shown as 0.1,
    // while 500 MiB gives 0.586, shown as 0.6. Tiny was added second and sorts after Small by
    // name, so its first place comes from its size.
    EXPECT_NE(text.find(
                  "Models: 2 downloaded\n  mlx-community/Tiny-4bit (0.1 GB)\n  mlx-community/Small-4bit (0.6 GB)\n"),
              std::string::npos)
        << text;
}

TEST(Models, CatalogueRatingsAndDiscoveredList) {
    Sandbox box;
    available_gb(box, 8);
    const auto empty = box.run({"models"});
    ASSERT_EQ(empty.status.code, 0) << empty.err;
    // stdout is compared raw, so models must print no log lines here. At 8 GB the 6.0 GB entry
    // fits and the 17.0 GB one does not.
    EXPECT_EQ(empty.out,
              "No MLX models found in HuggingFace cache.\n"
              "Download models with: hf download <model-name>\n"
              "Example: hf download mlx-community/Qwen3.5-9B-MLX-4bit\n"
              "\n"
              "Recommended models for Apple M3 Max (8 GB available):\n"
              "    fits   2.5 GB  Qwen3.5-4B      mlx-community/Qwen3.5-4B-MLX-4bit\n"
              "    fits   6.0 GB  Qwen3.5-9B      mlx-community/Qwen3.5-9B-MLX-4bit\n"
              "  ✗ too large  17.0 GB  Qwen3.5-27B     mlx-community/Qwen3.5-27B-MLX-4bit\n"
              "  ✗ too large  22.0 GB  Qwen3.5-35B-A3B mlx-community/Qwen3.5-35B-A3B-MLX-4bit\n"
              "  ✗ too large  76.0 GB  Qwen3.5-122B    mlx-community/Qwen3.5-122B-A10B-MLX-4bit\n");

    // Thresholds: 2 GB rejects the 2.5 GB entry, 3 GB fits it, 6 GB fits the 6.0 GB entry exactly.
    struct Case {
        // Memory left for models after the 4 GB reserve, not the machine's total.
        std::uint64_t gb;
        const char* line;
    };
    // Each pass changes the memory size in the same sandbox, so the rating has to come from a
    // fresh reading. The 5 GB case shows that the 6.0 GB entry is refused just below its size.
    for (const auto& c : {Case{2, "  ✗ too large   2.5 GB  Qwen3.5-4B"}, Case{3, "    fits   2.5 GB  Qwen3.5-4B"},
                          Case{6, "    fits   6.0 GB  Qwen3.5-9B"}, Case{5, "  ✗ too large   6.0 GB  Qwen3.5-9B"}}) {
        available_gb(box, c.gb);
        const auto out = box.run({"models"});
        EXPECT_NE(out.out.find(c.line), std::string::npos) << c.gb << "\n" << out.out;
    }

    // The 9B repository downloaded and fitting; a case variant of another entry does not count.
    available_gb(box, 8);
    // The files take 5 GiB and the list shows 6.0 GB, the same fifth on top (5 × 1.2). The config
    // given here is where the type qwen3 in the listing comes from.
    test::add_model(hub(box), "mlx-community/Qwen3.5-9B-MLX-4bit", 5 * test::kGiB,
                    R"({"model_type":"qwen3","num_parameters":9000000000})");
    // Repository names are compared with case: this copy is listed as downloaded, yet the
    // catalogue's Qwen3.5-4B entry must stay at "fits".
    test::add_model(hub(box), "mlx-community/qwen3.5-4b-mlx-4bit", 2 * test::kGiB);
    const auto some = box.run({"models"});
    ASSERT_EQ(some.status.code, 0);
    EXPECT_NE(some.out.find("Downloaded models (2 found):\n\n"
                            "  mlx-community/qwen3.5-4b-mlx-4bit [4bit] — 2.4 GB\n"
                            "  mlx-community/Qwen3.5-9B-MLX-4bit (type: qwen3) [4bit] — 6.0 GB\n\n"),
              std::string::npos)
        << some.out;
    EXPECT_NE(some.out.find("    fits   2.5 GB  Qwen3.5-4B"), std::string::npos);
    EXPECT_NE(some.out.find("  ✓ downloaded   6.0 GB  Qwen3.5-9B      mlx-community/Qwen3.5-9B-MLX-4bit\n"),
              std::string::npos);
}

// models (and with it every command that scans) reads the cache huggingface_hub writes.
TEST(Models, TheHubCacheWhereTheVariablesPutIt) {
    struct Case {
        const char* variable;
        const char* value;
        // Where the models must then be found: HF_HUB_CACHE names the hub directory itself,
        // HF_HOME gains /hub, and XDG_CACHE_HOME gains /huggingface/hub.
        const char* cache;
    };
    const Case cases[] = {
        {"HF_HUB_CACHE", "hub-cache", "hub-cache"},
        {"HF_HOME", "hf-home", "hf-home/hub"},
        {"XDG_CACHE_HOME", "xdg", "xdg/huggingface/hub"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        available_gb(box, 8);
        test::add_model(hub(box), "mlx-community/In-Home-4bit", 1 << 20);  // the default place: not looked at
        box.set_env(c.variable, (box.root() / c.value).string());
        test::add_model(box.root() / c.cache, "mlx-community/There-4bit", 1 << 20);
        const auto out = box.run({"models"});
        // A count of 1 shows that the model in the default place was left out. One MiB is about
        // 0.001 GB, hence 0.0.
        EXPECT_TRUE(out.out.starts_with("Downloaded models (1 found):\n\n  mlx-community/There-4bit [4bit] — 0.0 GB\n"))
            << c.variable << "\n"
            << out.out;
    }
    // Pointing nowhere: the no-models hints, nothing created.
    Sandbox box;
    box.set_env("HF_HUB_CACHE", (box.root() / "nowhere").string());
    const auto none = box.run({"models"});
    EXPECT_EQ(none.status.code, 0);
    EXPECT_TRUE(none.out.starts_with("No MLX models found in HuggingFace cache.\n")) << none.out;
    // Scanning must only read: a cache path that does not exist stays absent.
    EXPECT_FALSE(std::filesystem::exists(box.root() / "nowhere"));
}

TEST(WalletCommand, CreatesOnceAndNeverShowsTheKey) {
    Sandbox box;
    const auto first = box.run({"wallet"});
    ASSERT_EQ(first.status.code, 0) << first.err;
    // The simulated Keychain keeps an item in a file named service, plus sign, account, which lets
    // the test read the stored key directly.
    const auto key = test::read(box.sim() / "keychain" / "io.tolvi.provider+wallet-private-key");
    ASSERT_EQ(key.size(), 64u);
    // The address is 0x and the last 40 of the 64 hex digits of the SHA-256 over the key's text;
    // skipping 24 digits leaves those 40.
    const auto address = "0x" + security::sha256_hex(key).substr(24);
    EXPECT_EQ(test::without_logs(first.out),
              "Tolvi Provider Wallet\n\n"
              "Address:  " +
                  address +
                  "\n"
                  "Storage:  macOS Keychain (io.tolvi.provider)\n\n"
                  "This wallet receives your inference earnings.\n"
                  "The private key is stored securely in the macOS Keychain\n"
                  "and never leaves your machine.\n\n"
                  "To delete: tolvi-provider unenroll (removes wallet + all data)\n");
    EXPECT_EQ(test::log_events(first.out),
              std::vector<std::string>{"INFO tolvi_provider::wallet: New wallet stored in Keychain: " + address});

    const auto second = box.run({"wallet"});
    // "Loaded" with the same address proves that the second run used the stored key instead of
    // making a new one.
    EXPECT_EQ(test::log_events(second.out),
              std::vector<std::string>{"INFO tolvi_provider::wallet: Wallet loaded from Keychain: " + address});
    for (const auto& out : {first, second}) {
        EXPECT_EQ(out.out.find(key), std::string::npos);
        EXPECT_EQ(out.err.find(key), std::string::npos);
    }
    // No argument list any stand-in saw carries the key.
    const auto calls = test::read(box.sim() / "calls.log");
    // Without this check an empty log would let the search below pass while proving nothing.
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(calls.find(key), std::string::npos);
}

// A Keychain that will not answer stops every command that needs the wallet, before anything is
// created, replaced or written elsewhere; the command says what to do.
TEST(WalletCommand, AKeychainThatWillNotAnswerStopsTheCommand) {
    const std::string stop =
        "Error: the Keychain would not give out the wallet key (security exit status: 36); nothing was created or "
        "replaced. Unlock the login Keychain (log in, or run: security unlock-keychain), allow tolvi-provider to "
        "use the item \"io.tolvi.provider\" (account \"wallet-private-key\") in Keychain Access (a rebuilt binary "
        "must be allowed again), or inspect that item, then run the command again\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } commands[] = {
        {{"wallet"}, "Tolvi Provider Wallet\n\n"},
        {{"earnings", "--coordinator", "http://127.0.0.1:9"}, "Tolvi Earnings\n\n"},
        {{"install"}, "Step 2/6: Initializing configuration...\n"},
    };
    for (const auto& c : commands) {
        Sandbox box;
        // A process exit status keeps the low eight bits: -25308 + 99 × 256 = 36, the number in
        // the message above.
        box.set("security.find.status", "-25308\n");  // locked: user interaction is not allowed
        const auto out = box.run(c.args);
        EXPECT_EQ(out.status.code, 1) << c.args.front();
        EXPECT_TRUE(test::without_logs(out.out).ends_with(c.out)) << out.out;
        EXPECT_EQ(out.err, stop);
        // Looking an item up is the only use of security allowed here; a call that adds or deletes
        // one would fail the test.
        for (const auto& call : test::lines_of(test::read(box.sim() / "calls.log"))) {
            EXPECT_TRUE(!call.starts_with("security") || call.starts_with("security\tfind-generic-password")) << call;
        }
        // Neither an item nor a fallback file may appear, since a new key would take the place of
        // a wallet that is merely locked.
        EXPECT_FALSE(std::filesystem::exists(box.sim() / "keychain"));
        EXPECT_FALSE(std::filesystem::exists(box.home() / ".tolvi" / "wallet_key"));
    }
}

// With the file store the wallet lives in an owner-only file and the Keychain is never asked.
TEST(WalletCommand, FileStoreNeverCallsTheKeychain) {
    Sandbox box;
    box.set_env("TOLVI_WALLET_STORE", "file");
    const auto file = box.home() / ".tolvi" / "wallet_key";
    const auto first = box.run({"wallet"});
    ASSERT_EQ(first.status.code, 0) << first.err;
    const auto key = test::read(file);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(test::mode_of(file), 0600u);
    // The file holds the same 64-character form as the Keychain item, so the address is derived in
    // the same way.
    const auto address = "0x" + security::sha256_hex(key).substr(24);
    EXPECT_EQ(test::without_logs(first.out),
              "Tolvi Provider Wallet\n\n"
              "Address:  " +
                  address +
                  "\n"
                  "Storage:  file " +
                  file.string() +
                  " (TOLVI_WALLET_STORE=file)\n\n"
                  "This wallet receives your inference earnings.\n"
                  "The private key is stored in that file, readable by you alone,\n"
                  "and never leaves your machine.\n\n"
                  "To delete: tolvi-provider unenroll (removes wallet + all data)\n");
    EXPECT_EQ(test::log_events(first.out),
              std::vector<std::string>{"INFO tolvi_provider::wallet: New wallet saved to file: " + address});
    const auto second = box.run({"wallet"});
    EXPECT_EQ(test::log_events(second.out),
              std::vector<std::string>{"INFO tolvi_provider::wallet: Wallet loaded from file: " + address});
    // The typed yes confirms the removal, which must also reach the wallet file.
    const auto removed = box.run({"unenroll"}, std::string("yes\n"));
    EXPECT_TRUE(removed.out.ends_with("  ✓ Local data and wallet cleaned up\n")) << removed.out;
    EXPECT_FALSE(std::filesystem::exists(file));
    // The log covers both wallet runs and the unenroll, so removal must not ask the Keychain
    // either.
    EXPECT_EQ(test::read(box.sim() / "calls.log").find("security"), std::string::npos);

    // A value that is neither store is refused, not taken for the Keychain.
    Sandbox typo;
    typo.set_env("TOLVI_WALLET_STORE", "fiel");
    const auto refused = typo.run({"wallet"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err, "Error: TOLVI_WALLET_STORE must be \"keychain\" or \"file\" (got \"fiel\")\n");
    EXPECT_FALSE(std::filesystem::exists(typo.sim() / "calls.log") &&
                 test::read(typo.sim() / "calls.log").find("security") != std::string::npos);
}

// Two commands that start at once on a machine without a wallet end with the same one, the one
// stored, with either store.
TEST(WalletCommand, TwoFirstRunsAtOnceMakeOneWallet) {
    for (const bool file_store : {false, true}) {
        SCOPED_TRACE(file_store ? "file store" : "Keychain");
        Sandbox box;
        if (file_store) box.set_env("TOLVI_WALLET_STORE", "file");
        const auto stored = file_store ? box.home() / ".tolvi" / "wallet_key"
                                       : box.sim() / "keychain" / "io.tolvi.provider+wallet-private-key";
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(round);
            std::filesystem::remove_all(box.home() / ".tolvi");
            std::filesystem::remove_all(box.sim() / "keychain");
            auto first = std::async(std::launch::async, [&] { return box.run({"wallet"}); });
            auto second = std::async(std::launch::async, [&] { return box.run({"wallet"}); });
            const platform::Output outs[] = {first.get(), second.get()};
            const std::string address = "0x" + security::sha256_hex(test::read(stored)).substr(24);
            for (const auto& out : outs) {
                ASSERT_EQ(out.status.code, 0) << out.err;
                EXPECT_NE(out.out.find("Address:  " + address + "\n"), std::string::npos) << out.out;
            }
        }
    }
}

TEST(Benchmark, ProbeModelsAndFailures) {
    Sandbox box;
    available_gb(box, 16);
    const auto none = box.run({"benchmark"});
    ASSERT_EQ(none.status.code, 0) << none.err;
    EXPECT_EQ(none.out,
              "Tolvi Benchmark — Apple M3 Max\n\n"
              "No models downloaded. Download one first:\n"
              "  hf download mlx-community/Qwen3.5-9B-MLX-4bit\n");

    // The three sizes rise in the order added, which gives the listing below a fixed order: 100,
    // 200, then 300 MiB.
    test::add_model(hub(box), "mlx-community/Tiny-4bit", 100 * 1024 * 1024);
    // The apostrophe would end a single-quoted literal, so this name has to reach the loader
    // unchanged, as the call log checks below.
    const auto templated = test::add_model(hub(box), "owner/it's-mlx", 200 * 1024 * 1024);
    test::write(templated / "tokenizer_config.json", R"({"chat_template":"{{ messages }}"})");
    test::add_model(hub(box), "owner/base-mlx", 300 * 1024 * 1024);  // no chat template
    // Loading fails for this model alone; the two after it must still be measured and the command
    // must still succeed.
    box.set("mlx_lm.load.fail", "mlx-community/Tiny-4bit\n");
    const auto run = box.run({"benchmark"});
    ASSERT_EQ(run.status.code, 0) << run.err;
    const auto lines = test::lines_of(run.out);
    // Two heading lines and three for each model (title, result, blank) make 2 + 3 × 3 = 11.
    // ASSERT guards the fixed indexes used below.
    ASSERT_EQ(lines.size(), 11u) << run.out;
    EXPECT_EQ(lines[2], "Benchmarking: mlx-community/Tiny-4bit (0.1 GB)");
    EXPECT_EQ(lines[3], "  Failed to benchmark this model");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Benchmarking: owner/it's-mlx (0.2 GB)");
    EXPECT_EQ(lines[8], "Benchmarking: owner/base-mlx (0.4 GB)");
    // mlx-lm's count: the stand-in's answer is 53 tokens (46 words) and the end-of-sequence token.
    for (const auto& result : {lines[6], lines[9]}) {
        // The token count is fixed but time and speed vary from run to run, so only the text
        // around them is compared.
        EXPECT_TRUE(result.starts_with("  Tokens: 54, Time: ")) << result;
        EXPECT_TRUE(result.ends_with(" tok/s")) << result;
    }
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[10], "");
    // The model's own chat template made the prompt where there is one, the plain question elsewhere.
    const auto calls = test::read(box.sim() / "calls.log");
    // The prompt has 25 tokens through the template against 8 for the bare question, so the counts
    // alone show which path was taken.
    EXPECT_NE(calls.find("mlx_lm.load\towner/it's-mlx\nmlx_lm.apply_chat_template\tuser: Write a short poem about the "
                         "ocean.\nmlx_lm.stream_generate\tprompt_tokens=25\tmax_tokens=100\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("mlx_lm.load\towner/base-mlx\nmlx_lm.stream_generate\tprompt_tokens=8\tmax_tokens=100\n"),
              std::string::npos)
        << calls;

    // Without python3 the probe fails: the hint, and success.
    box.hide_programs({"python3"});
    const auto no_python = box.run({"benchmark"});
    EXPECT_EQ(no_python.status.code, 0);
    EXPECT_EQ(no_python.out,
              "Tolvi Benchmark — Apple M3 Max\n\nmlx-lm not installed. Install with: pip3 install mlx-lm\n");
}

TEST(Logs, TailOfTheLogFile) {
    Sandbox box;
    const auto path = (box.tmp() / "tolvi-provider.log").string();
    // A missing file is an ordinary state before the first background run, so it gives a hint and
    // status 0.
    const auto missing = box.run({"logs"});
    EXPECT_EQ(missing.status.code, 0);
    EXPECT_EQ(missing.out, "No log file found at " + path +
                               "\nLogs are written when the provider runs in the background.\n"
                               "Start with: tolvi-provider serve > " +
                               path + " 2>&1 &\n");

    struct Case {
        std::string content;
        std::vector<std::string> args;
        std::string out;
    };
    // A final newline ends a line and opens no new one, so "a\nb\n\n" holds three lines and its
    // last two are b and an empty one. CRLF is printed as LF, a missing last newline is added, and
    // a carriage return inside a line is kept.
    const Case cases[] = {
        {"a\nb\nc\n", {"logs"}, "a\nb\nc\n"},
        {"a\nb\nc\n", {"logs", "--lines", "2"}, "b\nc\n"},
        {"a\nb\nc", {"logs", "--lines", "1"}, "c\n"},
        {"a\r\nb\r\n", {"logs"}, "a\nb\n"},
        {"a\nb\n\n", {"logs", "--lines", "2"}, "b\n\n"},
        {"a\nb\n", {"logs", "--lines", "0"}, ""},
        {"", {"logs"}, ""},
        {"x\ry\n", {"logs"}, "x\ry\n"},
    };
    for (const auto& c : cases) {
        test::write(path, c.content);
        const auto out = box.run(c.args);
        EXPECT_EQ(out.status.code, 0);
        EXPECT_EQ(out.out, c.out) << c.content;
    }
    // The byte 0xff cannot occur in UTF-8, and without --lines this short file is read whole, so
    // the bad line is met.
    test::write(path, "ok\n\xff\n");
    const auto bad = box.run({"logs"});
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_EQ(bad.err, "Error: stream did not contain valid UTF-8\n");
    // Only the tail is read, so a bad byte above it is never seen.
    test::write(path, "\xff\nlast\n");
    EXPECT_EQ(box.run({"logs", "--lines", "1"}).out, "last\n");

    // A link in the shared temporary folder, whether it leads somewhere or nowhere, is not
    // followed.
    std::filesystem::remove(path);
    for (const auto& target : {box.home() / "secret", box.home() / "missing"}) {
        // Only the first target is created; the second link stays dangling.
        if (target.filename() == "secret") test::write(target, "private\n");
        std::filesystem::create_symlink(target, path);
        const auto linked = box.run({"logs"});
        EXPECT_EQ(linked.status.code, 1);
        EXPECT_EQ(linked.out, "");
        EXPECT_EQ(linked.err, "Error: refusing " + path + ": it is a symbolic link\n");
        // This removes the link and not its target, freeing the path for the next round.
        std::filesystem::remove(path);
    }
}
