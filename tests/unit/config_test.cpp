#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The default file with `extra` after it, and what loading it gives.
struct LoadCase {
    std::string name, extra, error;  // an empty error: the file loads
};

void expect_loads(const std::filesystem::path& path, const std::vector<LoadCase>& cases) {
    for (const auto& c : cases) {
        test::write(path, std::string(kDefaultFile) + c.extra);
        auto loaded = load(path);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << c.name << ": " << (loaded ? "" : loaded.error().message());
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().message(), c.error) << c.name;
        }
    }
}

}  // namespace

TEST(Config, DefaultsAndExactFileForm) {
    const auto cfg = ProviderConfig::default_for_hardware(machine("Mac15,8"));
    EXPECT_EQ(to_toml(cfg).value(), kDefaultFile);

    struct Case {
        const char* model;
        const char* name;
    };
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
        without("[coordinator]\n"),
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
    EXPECT_EQ(refused.error().message(),
              "invalid configuration in " + path.string() + ": coordinator.heartbeat_interval_secs must be at least 1");

    // So is one longer than a day (which would overflow the clock's nanoseconds); a day is fine.
    for (const auto& [value, accepted] : {std::pair{"86400", true}, {"86401", false}, {"10000000000", false}}) {
        std::string text = kDefaultFile;
        text.replace(text.find("heartbeat_interval_secs = 30"), 28, std::string("heartbeat_interval_secs = ") + value);
        test::write(path, text);
        auto loaded = load(path);
        EXPECT_EQ(static_cast<bool>(loaded), accepted) << value;
        if (!accepted && !loaded) {
            EXPECT_EQ(loaded.error().message(), "invalid configuration in " + path.string() +
                                                    ": coordinator.heartbeat_interval_secs must be at most 86400");
        }
    }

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

// A file that would send the TOML parser's recursion through the stack, or that is simply huge,
// is refused before parsing with the file named; ordinary files with dots and brackets in their
// values or quoted keys are not.
TEST(Config, OversizedOrDeeplyNestedFilesAreRefusedBeforeParsing) {
    test::TempDir dir;
    const auto path = dir.path() / "provider.toml";
    const std::string deep = "invalid configuration in " + path.string() +
                             ": keys or tables nested deeper than 64 levels";
    const std::string big = "invalid configuration in " + path.string() + ": the file is larger than 64 KiB";

    // 30,000 parts fit in 64 KiB; 50,000 do not.
    std::string dotted = "a";
    for (int k = 0; k < 30'000; ++k) dotted += ".a";
    std::string longer = dotted;
    for (int k = 0; k < 20'000; ++k) longer += ".a";
    std::string dots_65 = "a", dots_63 = "a";
    for (int k = 0; k < 64; ++k) dots_65 += ".a";
    for (int k = 0; k < 62; ++k) dots_63 += ".a";
    std::string floats = "[extra]\nvalues = [";
    for (int k = 0; k < 500; ++k) floats += "1.5, ";
    floats += "2.5]\n";
    std::string quoted = "[extra]\n\"" + std::string(200, '.') + "\" = 1\ntext = '" + std::string(200, '[') + "'\n";
    const std::string arrays_100 = std::string(100, '[') + std::string(100, ']') + "\n";

    const std::vector<LoadCase> cases = {
        {"30,000 dotted keys", dotted + " = 1\n", deep},
        {"50,000 dotted keys", longer + " = 1\n", big},
        {"a 65-part table name", "[" + dots_65 + "]\nx = 1\n", deep},
        {"arrays 100 deep", "[extra]\nx = " + std::string(100, '[') + std::string(100, ']') + "\n", deep},
        {"inline tables 100 deep",
         [] {
             std::string t = "[extra]\nx = ";
             for (int k = 0; k < 100; ++k) t += "{a = ";
             return t + "1" + std::string(100, '}') + "\n";
         }(),
         deep},
        {"over 64 KiB", "# " + std::string(64u << 10, 'x') + "\n", big},
        // The scan reads strings and bare values as toml++ does: quotes before a closing triple
        // belong to the string, and a quote inside a bare value opens none, so neither hides
        // what follows.
        {"arrays 100 deep after a literal string ending in a quote", "[extra]\ns = '''a''''\nx = " + arrays_100, deep},
        {"arrays 100 deep after a basic string ending in a quote", "[extra]\ns = \"\"\"a\"\"\"\"\nx = " + arrays_100,
         deep},
        {"arrays 100 deep after a quote inside a bare value", "[extra]\ns = 7bt'p\nx = " + arrays_100, deep},
        {"a 63-part dotted key", "[extra]\n" + dots_63 + " = 1\n", ""},
        {"500 floats on a line", floats, ""},
        {"dots and brackets in strings and comments", quoted + "# a.b.c.d[[[{{{\n", ""},
    };
    expect_loads(path, cases);
}

// toml++ 3.3 has undefined behaviour when it asks whether some non-ASCII characters are white
// space (é, U+00E9, is one); the loader refuses the places where it would ask.
TEST(Config, NonAsciiTextWhereTheParserMisjudgesItIsRefused) {
    test::TempDir dir;
    const auto path = dir.path() / "provider.toml";
    const std::string outside = "invalid configuration in " + path.string() +
                                ": non-ASCII text outside a string or comment";
    const std::string backslash = "invalid configuration in " + path.string() +
                                  ": non-ASCII text right after a line-ending backslash";
    const std::vector<LoadCase> cases = {
        {"after a value", "[extra]\nx = 1\xc3\xa9\n", outside},
        {"a bare key", "[extra]\ncaf\xc3\xa9 = 1\n", outside},
        {"after a line-ending backslash", "[extra]\nx = \"\"\"a \\\n  \xc3\xa9\"\"\"\n", backslash},
        {"right after a backslash", "[extra]\nx = \"\"\"\\\xc3\xa9\"\"\"\n", backslash},
        {"in strings, keys and comments",
         "[extra]\n\"caf\xc3\xa9\" = 'caf\xc3\xa9' # caf\xc3\xa9\ny = \"\"\"a\n\xc3\xa9\\n\"\"\"\nz = '''\\\n\xc3\xa9'''\n",
         ""},
        // A value that is not a string is read up to ',', ']', '}', '#' or white space, quotes and
        // all, so a quote inside it opens no string.
        {"quoted inside a bare value", "[extra]\nx = 7bt'p\xc3\xa9'\n", outside},
        {"quoted after a date and a space", "[extra]\nx = 1979-05-27 '\xc3\xa9'\n", outside},
        {"quoted after a stray equals sign", "[extra]\nx = ='\xc3\xa9'\n", outside},
        {"quoted right after a string", "[extra]\nx = 'a''\xc3\xa9'\n", outside},
        // Up to two quotes before a closing triple belong to the text.
        {"a key after a triple-quoted string ending in a quote", "[extra]\nx = \"\"\"a\"\"\"\"\n\xc3\xa9 = 1\n",
         outside},
        {"after triple-quoted strings ending in quotes",
         "[extra]\nx = \"\"\"a\"\"\"\"\ny = '''b'''''\nz = '\xc3\xa9'\n", ""},
        {"in arrays and inline tables",
         "[extra]\nn='caf\xc3\xa9'\na = [1, 'caf\xc3\xa9', { k = 2, n = \"\xc3\xa9\" }]\n"
         "b = {m = 1979-05-27 07:32:00, n = '\xc3\xa9'}\n"
         "c = [\n  1, # caf\xc3\xa9\n  [2, \"\xc3\xa9\"],\n  '\xc3\xa9',\n]\n[\"caf\xc3\xa9\".t]\nd = {}\ne = '\xc3\xa9'\n",
         ""},
    };
    expect_loads(path, cases);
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

// The first call writes the defaults and hands them back; later calls read the file, whatever it
// now holds, and create_if_missing leaves an existing file alone (even a broken one) unread.
TEST(Config, LoadOrCreateWritesTheDefaultsOnceThenReadsTheFile) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    const auto path = dir.path() / "Library" / "Application Support" / "tolvi" / "provider.toml";
    const auto hw = machine("Mac15,8");

    auto first = load_or_create(hw);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, ProviderConfig::default_for_hardware(hw));
    EXPECT_EQ(test::read(path), kDefaultFile);

    auto edited = *first;
    edited.backend.port = 8200;
    ASSERT_TRUE(save(path, edited));
    EXPECT_EQ(load_or_create(machine("Mac16,1")).value(), edited);

    test::write(path, "not toml [");
    auto kept = create_if_missing(hw);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->path.string(), path.string());
    EXPECT_FALSE(kept->written);
    EXPECT_EQ(test::read(path), "not toml [");
    auto broken = load_or_create(hw);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), load(path).error().message());
}
