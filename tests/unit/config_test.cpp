#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "support/temp_dir.h"

using namespace tolvi;
using namespace tolvi::config;

namespace {

constexpr const char* kDefaultFile =
    "[provider]\n"
    "name = \"tolvi-mac15-8\"\n"
    "memory_reserve_gb = 4\n"
    "\n"
    "[backend]\n"
    "port = 8100\n"
    "continuous_batching = true\n"
    "\n"
    "[coordinator]\n"
    "url = \"ws://localhost:8080/ws/provider\"\n"
    "heartbeat_interval_secs = 30\n";

hardware::HardwareInfo machine(const char* model) {
    hardware::HardwareInfo hw;
    hw.machine_model = model;
    return hw;
}

}  // namespace

TEST(Config, DefaultsAndExactFileForm) {
    const auto cfg = ProviderConfig::default_for_hardware(machine("Mac15,8"));
    EXPECT_EQ(to_toml(cfg).value(), kDefaultFile);

    struct Case { const char* model; const char* name; };
    for (const auto& c : {Case{"Mac14,6", "tolvi-mac14-6"}, Case{"MacBookPro18,3", "tolvi-macbookpro18-3"},
                          Case{"", "tolvi-"}, Case{"\xc3\x89TUDE,1", "tolvi-\xc3\xa9tude-1"}}) {
        EXPECT_EQ(ProviderConfig::default_for_hardware(machine(c.model)).provider.name, c.name);
    }
}

TEST(Config, ModelIsWrittenBetweenPortAndBatchingAndRoundTrips) {
    auto cfg = ProviderConfig::default_for_hardware(machine("Mac15,8"));
    cfg.backend.model = "mlx-community/Qwen3.5-9B-MLX-4bit";
    cfg.provider.name = "quote\" back\\slash\ttab";
    const auto text = to_toml(cfg).value();
    EXPECT_NE(text.find("port = 8100\nmodel = \"mlx-community/Qwen3.5-9B-MLX-4bit\"\ncontinuous_batching = true\n"),
              std::string::npos);
    EXPECT_EQ(from_toml(text).value(), cfg);
    EXPECT_EQ(from_toml(kDefaultFile).value().backend.model, std::nullopt);
}

TEST(Config, ReaderIsLenientAboutFormButStrictAboutKeys) {
    // Other order, comments, literal strings and extra keys are fine.
    const auto ok = from_toml(
        "# hand edited\n[coordinator]\nheartbeat_interval_secs = 5\nurl = 'wss://x/ws'\nextra = 1\n"
        "[backend]\ncontinuous_batching = false\nport = 9000\nextra = 1\n"
        "[provider]\nmemory_reserve_gb = 0\nname = \"n\"\n[unknown]\nx = 1\n");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->backend.port, 9000);
    EXPECT_FALSE(ok->backend.continuous_batching);
    EXPECT_EQ(ok->coordinator.url, "wss://x/ws");

    const std::string base = kDefaultFile;
    auto without = [&](const std::string& line) {
        std::string s = base;
        s.erase(s.find(line), line.size());
        return s;
    };
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string bad[] = {
        without("continuous_batching = true\n"),
        without("port = 8100\n"),
        without("name = \"tolvi-mac15-8\"\n"),
        without("memory_reserve_gb = 4\n"),
        without("url = \"ws://localhost:8080/ws/provider\"\n"),
        without("heartbeat_interval_secs = 30\n"),
        without("[coordinator]\n") ,
        replace("port = 8100", "port = 70000"),
        replace("port = 8100", "port = -1"),
        replace("port = 8100", "port = \"8100\""),
        replace("memory_reserve_gb = 4", "memory_reserve_gb = -4"),
        replace("continuous_batching = true", "continuous_batching = 1"),
        replace("port = 8100", "port = 8100\nmodel = 5"),
        "[provider\nname = 1",
    };
    for (const auto& text : bad) EXPECT_FALSE(from_toml(text)) << text;
}

TEST(Config, SaveAndLoadOnDisk) {
    test::TempDir dir;
    const auto path = dir.path() / "home" / "Library" / "Application Support" / "tolvi" / "provider.toml";
    auto cfg = ProviderConfig::default_for_hardware(machine("Mac15,8"));
    ASSERT_TRUE(save(path, cfg));
    EXPECT_EQ(test::read(path), kDefaultFile);
    EXPECT_EQ(load(path).value(), cfg);

    // A missing table is a parse failure with the key named in the cause.
    test::write(path, "[provider]\nname = \"x\"\nmemory_reserve_gb = 4\n");
    auto missing = load(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to parse config TOML");
    EXPECT_NE(missing.error().chain().back().find("backend"), std::string::npos);

    // Not UTF-8: a read failure, not a parse failure.
    test::write(path, std::string(kDefaultFile) + "# \xff\xfe\n");
    auto binary = load(path);
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message(), "failed to read config from " + path.string());

    // A heartbeat interval of zero parses but is refused on load, naming the file and the key.
    std::string zero = kDefaultFile;
    zero.replace(zero.find("heartbeat_interval_secs = 30"), 28, "heartbeat_interval_secs = 0");
    test::write(path, zero);
    ASSERT_TRUE(from_toml(zero));
    auto refused = load(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid configuration in " + path.string() +
                                             ": coordinator.heartbeat_interval_secs must be at least 1");

    auto absent = load(dir.path() / "nope.toml");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "failed to read config from " + (dir.path() / "nope.toml").string());
    EXPECT_EQ(absent.error().causes().size(), 1u);

    // A parent that is a file cannot be created.
    test::write(dir.path() / "file", "x");
    auto blocked = save(dir.path() / "file" / "sub" / "provider.toml", cfg);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "failed to create config directory " + (dir.path() / "file" / "sub").string());

    // Integers beyond what TOML can hold cannot be serialised.
    cfg.coordinator.heartbeat_interval_secs = UINT64_MAX;
    auto huge = save(dir.path() / "huge.toml", cfg);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "failed to serialize config to TOML");
}

TEST(Config, DefaultPathFollowsHome) {
    test::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(default_config_path().value(),
              std::filesystem::path("/some/home/Library/Application Support/tolvi/provider.toml"));
    test::ScopedEnv empty("HOME", "");
    auto fallback = default_config_path();
    ASSERT_TRUE(fallback);  // the account database still knows this user
    EXPECT_NE(fallback->string().find("Library/Application Support/tolvi/provider.toml"), std::string::npos);
}
