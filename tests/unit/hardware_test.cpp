/*
 * Checks how a chip name and GPU core count turn into family, tier and memory bandwidth, how
 * display data yields that name and count, and how a filled record is written as JSON and as text.
 * The name goes to family_from_name first, its result goes to tier_from_name along with the name,
 * and both results feed memory_bandwidth. The inputs are literals in the tests, so the expected
 * values do not depend on the machine that runs them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardware/hardware.h"

using namespace tolvi::hardware;

TEST(Hardware, FamilyTierBandwidthFromChipName) {
    struct Case {
        const char* name;
        // Used for the bandwidth alone, and in this table it matters for two names: M3 Max gives
        // 300 for 0, 30 and 39 cores but 400 for 40, and M4 Max gives 410 for 32 but 546 for 40.
        std::uint32_t gpu;
        ChipFamily family;
        ChipTier tier;
        std::uint32_t bandwidth;
    };
    const Case cases[] = {
        {"Apple M1", 8, ChipFamily::M1, ChipTier::Base, 68},
        {"Apple M1 Pro", 16, ChipFamily::M1, ChipTier::Pro, 200},
        {"Apple M1 Max", 32, ChipFamily::M1, ChipTier::Max, 400},
        {"Apple M1 Ultra", 64, ChipFamily::M1, ChipTier::Ultra, 800},
        {"Apple M2", 10, ChipFamily::M2, ChipTier::Base, 100},
        {"Apple M2 Pro", 19, ChipFamily::M2, ChipTier::Pro, 200},
        {"Apple M2 Ultra", 76, ChipFamily::M2, ChipTier::Ultra, 800},
        {"Apple M3", 10, ChipFamily::M3, ChipTier::Base, 100},
        {"Apple M3 Pro", 18, ChipFamily::M3, ChipTier::Pro, 150},
        {"Apple M3 Max", 30, ChipFamily::M3, ChipTier::Max, 300},
        {"Apple M3 Max", 39, ChipFamily::M3, ChipTier::Max, 300},
        {"Apple M3 Max", 40, ChipFamily::M3, ChipTier::Max, 400},
        {"Apple M3 Max", 0, ChipFamily::M3, ChipTier::Max, 300},
        {"Apple M3 Ultra", 80, ChipFamily::M3, ChipTier::Ultra, 819},
        {"Apple M4", 10, ChipFamily::M4, ChipTier::Base, 120},
        {"Apple M4 Pro", 20, ChipFamily::M4, ChipTier::Pro, 273},
        {"Apple M4 Max", 32, ChipFamily::M4, ChipTier::Max, 410},
        {"Apple M4 Max", 40, ChipFamily::M4, ChipTier::Max, 546},
        {"APPLE m2 PRO", 19, ChipFamily::M2, ChipTier::Pro, 200},       // case is ignored
        {"Apple M4 (M1 compatible)", 0, ChipFamily::M4, ChipTier::Base, 120},  // m4 tested first
        {"Apple M2 Max Pro", 0, ChipFamily::M2, ChipTier::Max, 400},      // max beats pro
        {"Apple M2 Ultra Max Pro", 0, ChipFamily::M2, ChipTier::Ultra, 800},
        {"Unknown Apple Silicon", 0, ChipFamily::Unknown, ChipTier::Unknown, 100},
        {"Radeon Pro 5500M", 24, ChipFamily::Unknown, ChipTier::Pro, 100},
    };
    for (const auto& c : cases) {
        // The family has to be worked out first because the tier depends on it: a name with no
        // tier word gives Base for a known family ("Apple M1") and Unknown for an unknown one. A
        // tier word still counts without a family, as "Radeon Pro 5500M" shows.
        const auto family = family_from_name(c.name);
        const auto tier = tier_from_name(c.name, family);
        EXPECT_EQ(family, c.family) << c.name;
        EXPECT_EQ(tier, c.tier) << c.name;
        EXPECT_EQ(memory_bandwidth(family, tier, c.gpu), c.bandwidth) << c.name << " gpu " << c.gpu;
    }
}

TEST(Hardware, DisplayEntryWalk) {
    using nlohmann::json;
    struct Case {
        const char* doc;
        // Empty means that no entry had a string as its name. A count of 0 beside a name means the
        // name was found but its core count was missing or unusable.
        std::optional<std::pair<std::string, std::uint32_t>> want;
    };
    const Case cases[] = {
        {R"([{"sppci_model":"Apple M3 Max","sppci_cores":"40"}])", std::pair{std::string("Apple M3 Max"), 40u}},
        // First entry has cores but no name: skipped; the name comes from the second, without cores.
        {R"([{"sppci_cores":"30"},{"sppci_model":"Apple M2"}])", std::pair{std::string("Apple M2"), 0u}},
        // Unparsable sppci_cores falls back to sppci_gpu_core_count; '+' accepted.
        {R"([{"sppci_model":"X","sppci_cores":"many","sppci_gpu_core_count":"+16"}])",
         std::pair{std::string("X"), 16u}},
        {R"([{"sppci_model":"X","sppci_cores":"","sppci_gpu_core_count":"-16"}])", std::pair{std::string("X"), 0u}},
        {R"([{"sppci_model":"X","sppci_cores":10}])", std::pair{std::string("X"), 0u}},  // not a string
        {R"([{"sppci_model":7},{"sppci_model":"Y","sppci_cores":"8"}])", std::pair{std::string("Y"), 8u}},
        {R"([])", std::nullopt},
        {R"([1, "x", {"_name":"display"}])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gpu_from_display_entries(json::parse(c.doc)), c.want) << c.doc;
    }
}

// Whatever system_profiler prints, a chip it names is found, and output that names none (empty,
// not JSON, without a display list) leaves the name to the fallback.
TEST(Hardware, ProfilerOutput) {
    EXPECT_EQ(gpu_from_profiler_output(R"({"SPDisplaysDataType":[{"sppci_model":"Apple M4","sppci_cores":"10"}]})"),
              (std::pair{std::string("Apple M4"), 10u}));
    // An exception would fail the test as well, so broken JSON, valid JSON of the wrong shape and
    // a display list of the wrong type must come back as nullopt.
    for (const char* output : {"", "  \n", "{}", "[]", "null", "not json", R"({"SPDisplaysDataType":[)",
                               R"({"other":[]})", R"({"SPDisplaysDataType":{}})", R"({"SPDisplaysDataType":[]})"}) {
        EXPECT_EQ(gpu_from_profiler_output(output), std::nullopt) << output;
    }
}

TEST(Hardware, JsonFormAndRendering) {
    HardwareInfo hw{"Mac15,9", "Apple M3 Max", ChipFamily::M3, ChipTier::Max, 64, 60, {16, 12, 4}, 40, 400};
    // The comparison covers key order too. nlohmann::json sorts keys by default, which would put
    // chip_family first, so the result of to_json has to keep an order of its own.
    EXPECT_EQ(to_json(hw).dump(),
              R"({"machine_model":"Mac15,9","chip_name":"Apple M3 Max","chip_family":"M3","chip_tier":"Max",)"
              R"("memory_gb":64,"memory_available_gb":60,"cpu_cores":{"total":16,"performance":12,"efficiency":4},)"
              R"("gpu_cores":40,"memory_bandwidth_gbs":400})");
    EXPECT_EQ(render(hw),
              "Hardware Info:\n"
              "  Machine:    Mac15,9\n"
              "  Chip:       Apple M3 Max\n"
              "  Family:     M3 Max\n"
              "  Memory:     64 GB total\n"
              "  Available:  60 GB (for inference)\n"
              "  CPU:        16 cores (12 P + 4 E)\n"
              "  GPU:        40 cores\n"
              "  Bandwidth:  400 GB/s");
}
