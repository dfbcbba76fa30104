// `init` on the simulated Mac: hardware, configuration, node key, and the node folder they live in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

using namespace tolvi;
using test::Sandbox;

namespace {

// What `init` prints for the sandbox's default Mac. Available memory is the total less the 4 GB
// reserve, so 64 GB gives 60. The text is compared as a whole, so spacing counts too.
const char* kHardware =
    "Hardware Info:\n"
    "  Machine:    Mac15,9\n"
    "  Chip:       Apple M3 Max\n"
    "  Family:     M3 Max\n"
    "  Memory:     64 GB total\n"
    "  Available:  60 GB (for inference)\n"
    "  CPU:        16 cores (12 P + 4 E)\n"
    "  GPU:        40 cores\n"
    "  Bandwidth:  400 GB/s\n";

// Returns the line from its label up to the newline, or an empty string when the label is absent.
// If no newline follows, `npos - at` is still a huge count and `substr` stops at the end of the
// text.
std::string public_key_line(const std::string& out) {
    const auto at = out.find("Public key: ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

}  // namespace

// Both runs share one sandbox: the first has to create the configuration and the key, the second
// has to find them and change neither.
TEST(Init, FreshHomeThenAgain) {
    Sandbox box;
    const auto first = box.run({"init"});
    ASSERT_EQ(first.status.code, 0) << first.err;
    const auto config = box.home() / "Library" / "Application Support" / "tolvi" / "provider.toml";
    const auto key = box.home() / ".tolvi" / "node_key";
    // The whole vector is compared, so an extra event or a different order fails as well.
    EXPECT_EQ(test::log_events(first.out),
              (std::vector<std::string>{"INFO tolvi_provider: Detecting hardware...",
                                        "INFO tolvi_provider: Config written to " + config.string(),
                                        "INFO tolvi_provider: Node key loaded from " + key.string()}));
    // Log lines and normal output arrive on the same stream, so the logs are taken out before the
    // exact comparison below.
    const auto printed = test::without_logs(first.out);
    const auto key_line = public_key_line(printed);
    // The key is 32 bytes. Base64 turns each started group of 3 bytes into 4 characters: 11
    // groups, 44 characters. The last group holds only 2 bytes, hence the single '=' at the end.
    ASSERT_EQ(key_line.size(), std::string("Public key: ").size() + 44) << printed;
    EXPECT_EQ(key_line.back(), '=');
    EXPECT_EQ(printed, std::string(kHardware) + key_line + "\n");

    // The provider name comes from the machine model, lowercased and with the comma turned into a
    // hyphen: Mac15,9 becomes tolvi-mac15-9.
    EXPECT_EQ(test::read(config),
              "[provider]\nname = \"tolvi-mac15-9\"\nmemory_reserve_gb = 4\n\n[backend]\nport = 8100\n"
              "continuous_batching = true\n\n[coordinator]\nurl = \"ws://localhost:8080/ws/provider\"\n"
              "heartbeat_interval_secs = 30\n");
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits from `st_mode`. What remains must be read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // A hand-edited configuration is left alone; the key and its public half stay the same.
    test::write(config, "# mine\n");
    const auto second = box.run({"init"});
    ASSERT_EQ(second.status.code, 0) << second.err;
    // Index 1 is the configuration event, which stands between hardware detection and the node
    // key, as in the first run.
    EXPECT_EQ(test::log_events(second.out)[1], "INFO tolvi_provider: Config already exists at " + config.string());
    EXPECT_EQ(public_key_line(second.out), key_line);
    EXPECT_EQ(test::read(config), "# mine\n");
    // The secret itself never shows.
    EXPECT_EQ(second.out.find(test::read(key)), std::string::npos);
}

// Odd but tolerable tool output: each value set here must end in a usable figure or a fallback,
// not in an error.
TEST(Init, HardwareFromTheHostTools) {
    Sandbox box;
    box.set("sysctl/hw.model", "MacBookPro18,3\n");
    // Whole gigabytes are rounded down, so 16 GiB less one byte counts as 15 GB, and 11 GB remain
    // after the reserve.
    box.set("sysctl/hw.memsize", "17179869183");  // one byte short of 16 GiB
    // A leading plus sign is accepted in a number; the failure test below shows that a minus sign
    // is not.
    box.set("sysctl/hw.ncpu", "+10");
    box.set("sysctl/hw.perflevel0.logicalcpu.absent", "");
    // With the first level's count absent and this one unreadable, all 10 cores are reported as P
    // and none as E. Unlike `hw.ncpu`, a bad value here does not stop the command.
    box.set("sysctl/hw.perflevel1.logicalcpu", "two");
    box.set("system_profiler.json", R"({"SPDisplaysDataType":[]})");
    box.set("sysctl/machdep.cpu.brand_string", "Apple M1 Pro");
    const auto out = box.run({"init"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find("  Machine:    MacBookPro18,3\n  Chip:       Apple M1 Pro\n  Family:     M1 Pro\n"
                           "  Memory:     15 GB total\n  Available:  11 GB (for inference)\n"
                           "  CPU:        10 cores (10 P + 0 E)\n  GPU:        0 cores\n  Bandwidth:  200 GB/s\n"),
              std::string::npos)
        << out.out;
    EXPECT_NE(test::read(box.home() / "Library/Application Support/tolvi/provider.toml").find("tolvi-macbookpro18-3"),
              std::string::npos);

    // No display names the chip and no brand string: the fixed fallback name.
    box.set("sysctl/machdep.cpu.brand_string.absent", "");
    box.set("sysctl/hw.memsize", "3221225472");  // 3 GiB: nothing available, never wrapped
    // The sandbox is reused, so the settings above still hold except for the brand string and the
    // memory size.
    const auto fallback = box.run({"init"});
    ASSERT_EQ(fallback.status.code, 0) << fallback.err;
    EXPECT_NE(fallback.out.find("  Chip:       Unknown Apple Silicon\n  Family:     Unknown Unknown\n"
                                "  Memory:     3 GB total\n  Available:  0 GB (for inference)\n"),
              std::string::npos);
    // A chip that cannot be recognised still gets a bandwidth figure, 100 GB/s.
    EXPECT_NE(fallback.out.find("  Bandwidth:  100 GB/s"), std::string::npos);
}

// A Mac without display data (a virtual machine, a headless host) prints nothing, an empty
// object or no display list: the chip is named from the CPU brand string, as for an empty list.
TEST(Init, SystemProfilerWithoutDisplayData) {
    // The outputs differ in where reading stops: no text, no such key, a key holding an object
    // instead of a list, text that does not parse, and a top level that is not an object.
    for (const char* output : {"", "{}", R"({"other":[]})", R"({"SPDisplaysDataType":{}})", "not json", "[]"}) {
        Sandbox box;
        box.set("system_profiler.json", output);
        for (const char* command : {"status", "models"}) {
            const auto out = box.run({command});
            EXPECT_EQ(out.status.code, 0) << command << " with " << output << ": " << out.err;
            EXPECT_NE(out.out.find("Apple M3 Max"), std::string::npos) << command << " with " << output;
        }
        const auto status = box.run({"status"});
        // Missing display data costs only the GPU core count, which becomes 0. A `system_profiler`
        // that exits with an error is treated differently: it ends `init`, as the next test shows.
        EXPECT_NE(status.out.find("  GPU:        0 cores\n"), std::string::npos) << output;
    }
}

TEST(Init, HostToolFailuresEndWithTheirMessages) {
    struct Case {
        const char* file;
        const char* content;
        std::string error;
    };
    // A `.fail` file makes the simulated tool fail with that text. The text keeps its own newline
    // and the error line adds another, hence the two at the end. An empty number and a malformed
    // one have different causes.
    const Case cases[] = {
        {"sysctl/hw.model.fail", "boom\n", "Error: sysctl -n hw.model failed: boom\n\n"},
        {"sysctl/hw.ncpu", "-8",
         "Error: failed to parse sysctl hw.ncpu value '-8' as u32\n\nCaused by:\n    invalid digit found in string\n"},
        {"sysctl/hw.memsize", "",
         "Error: failed to parse sysctl hw.memsize value '' as u64\n\nCaused by:\n    cannot parse integer from empty string\n"},
        {"system_profiler.fail", "no GPU\n", "Error: system_profiler failed: no GPU\n\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.set(c.file, c.content);
        const auto out = box.run({"init"});
        EXPECT_EQ(out.status.code, 1) << c.file;
        EXPECT_EQ(out.err, c.error) << c.file;
        // Detection comes before anything is written, so a failed run must not leave even the
        // parent folder of the configuration behind.
        EXPECT_FALSE(std::filesystem::exists(box.home() / "Library")) << c.file;
    }

    // sysctl itself cannot be started.
    Sandbox missing;
    // With no usable PATH the tool never starts. That is worded "failed to run", with the system
    // error as its cause, whereas a tool that ran and failed is quoted with its own message.
    missing.set_path("/nonexistent");
    const auto gone = missing.run({"init"});
    EXPECT_EQ(gone.status.code, 1);
    EXPECT_EQ(gone.err,
              "Error: failed to run sysctl -n hw.model\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// A regular file where the node's folder belongs is refused, not taken for the folder.
TEST(Init, AFileWhereTheNodeFolderBelongs) {
    // The first element spells out its type because the loop deduces the list's element type from
    // it; bare inner braces carry no type.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"init"}, {"serve", "--local"}}) {
        Sandbox box;
        test::write(box.home() / ".tolvi", "not a folder\n");
        const auto out = box.run(command);
        EXPECT_EQ(out.status.code, 1) << command[0];
        EXPECT_EQ(out.err, "Error: failed to create directory " + (box.home() / ".tolvi").string() +
                               "\n\nCaused by:\n    Not a directory (os error 20)\n")
            << command[0];
        // The file in the way must survive with its content, so the folder may not be made by
        // replacing it.
        EXPECT_EQ(test::read(box.home() / ".tolvi"), "not a folder\n") << command[0];
    }
}

// A node folder that another user owns, or that others can write to, is refused by every command
// that would keep keys or state there, saying what to do, and nothing is written into it. One
// that is the user's and closed to others' writes is used.
TEST(Init, ANodeFolderOthersCouldChangeIsRefused) {
    const struct {
        unsigned mode;
        bool foreign;  // owned by nobody (needs root to set up)
        std::string problem;
    } cases[] = {
        {0777, false,
         "other users can write to it (mode 0777), and so replace the keys and state kept there. Make it "
         "yours alone: chmod 700 "},
        {0730, false,
         "other users can write to it (mode 0730), and so replace the keys and state kept there. Make it "
         "yours alone: chmod 700 "},
        {0700, true,
         "it belongs to another user (uid 65534), who could read or replace the keys and state kept "
         "there. Remove it, or make it yours alone: sudo chown -R "},
        {0755, false, ""},
    };
    for (const auto& c : cases) {
        if (c.foreign && ::geteuid() != 0) continue;
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"init"}, {"wallet"}, {"serve", "--local"}}) {
            SCOPED_TRACE(command[0] + " " + std::to_string(c.mode));
            // serve in a folder it may use goes on to start a server; the other two show it.
            if (c.problem.empty() && command[0] == "serve") continue;
            Sandbox box;
            const auto dir = box.home() / ".tolvi";
            std::filesystem::create_directory(dir);
            ::chmod(dir.c_str(), c.mode);
            if (c.foreign) {
                ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            }
            const auto out = box.run(command, std::nullopt, std::chrono::seconds(20));
            if (c.problem.empty()) {
                EXPECT_EQ(out.status.code, 0) << out.err;
                continue;
            }
            EXPECT_EQ(out.status.code, 1);
            EXPECT_TRUE(
                out.err.starts_with("Error: refusing to use the node folder " + dir.string() + ": " + c.problem))
                << out.err;
            EXPECT_TRUE(std::filesystem::is_empty(dir)) << command[0];
        }
    }
}
