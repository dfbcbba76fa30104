// The owner's state as macOS's tools tell it, read through the stand-ins; every answer a tool
// might give that is not the expected one is an error, never a guess.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine_state.h"
#include "serving/courtesy.h"
#include "support/sim_env.h"

using namespace tolvi;
using namespace std::chrono_literals;

// The parsers are handed sample text directly, so no tool runs here. An accepted sample yields a
// value and a refused one an empty result, and the loops print the offending sample when one slips
// through.
TEST(MachineState, ParsersTakeWhatTheToolsSayAndRefuseTheRest) {
    EXPECT_EQ(platform::parse_power_source("Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged\n"),
              platform::PowerSource::Ac);
    EXPECT_EQ(platform::parse_power_source("Now drawing from 'Battery Power'\n"), platform::PowerSource::Battery);
    // Running on a UPS counts as Battery, just like a laptop off the mains.
    EXPECT_EQ(platform::parse_power_source("Now drawing from 'UPS Power'\n"), platform::PowerSource::Battery);
    for (const char* bad :
         {"", "garbage", "Now drawing from 'Solar Power'\n", "Now drawing from 'AC Power\n'", "Now drawing from "}) {
        EXPECT_FALSE(platform::parse_power_source(bad)) << bad;
    }

    // The tool's number is in nanoseconds and the part below a millisecond is cut off: 95123456789
    // ns gives 95123 ms.
    EXPECT_EQ(platform::parse_hid_idle_time("  |   \"HIDIdleTime\" = 95123456789\n"), 95123ms);
    // Two HID systems: the most recent input counts.
    EXPECT_EQ(platform::parse_hid_idle_time("\"HIDIdleTime\" = 9000000000\n\"HIDIdleTime\" = 2000000000\n"), 2000ms);
    // A negative number and one too large for 64 bits are refused rather than wrapped or clamped.
    for (const char* bad : {"", "\"HIDIdleTime\" = \n", "\"HIDIdleTime\" = -5\n",
                            "\"HIDIdleTime\" = 99999999999999999999999\n", "\"IOClass\" = \"IOHIDSystem\"\n"}) {
        EXPECT_FALSE(platform::parse_hid_idle_time(bad)) << bad;
    }

    EXPECT_EQ(platform::parse_thermal_pressure("com.apple.system.thermalpressurelevel 0\n"),
              platform::ThermalPressure::Nominal);
    // Level 4 is accepted and level 5 is refused below, so 4 is the top of the range.
    EXPECT_EQ(platform::parse_thermal_pressure("com.apple.system.thermalpressurelevel 4\n"),
              platform::ThermalPressure::Sleeping);
    for (const char* bad :
         {"", "0", "com.apple.system.thermalpressurelevel 5\n", "com.apple.other 2\n",
          "com.apple.system.thermalpressurelevel heavy\n", "com.apple.system.thermalpressurelevel\n"}) {
        EXPECT_FALSE(platform::parse_thermal_pressure(bad)) << bad;
    }
}

// A query runs its tool anew, which is why the second power reading sees the change. Four queries
// therefore leave four recorded calls.
TEST(MachineState, ReadsTheStandInsAsTheyChange) {
    test::SimEnv sim;
    EXPECT_EQ(platform::power_source(), platform::PowerSource::Ac);
    sim.set("power", "battery");
    EXPECT_EQ(platform::power_source(), platform::PowerSource::Battery);
    sim.set("idle_seconds", "125");
    EXPECT_EQ(platform::idle_time(), 125000ms);
    sim.set("thermal", "heavy");
    EXPECT_EQ(platform::thermal_pressure(), platform::ThermalPressure::Heavy);
    const auto calls = sim.calls();
    // Stops the test on a wrong count, since the indexes below could otherwise run past the end.
    // Index 1 is the second pmset call.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "pmset\t-g\tbatt");
    EXPECT_EQ(calls[2], "ioreg\t-c\tIOHIDSystem\t-d\t4");
    EXPECT_EQ(calls[3], "notifyutil\t-g\tcom.apple.system.thermalpressurelevel");
}

// A tool that fails, hangs or answers garbage leaves its fact unknown and says why; the others
// are still read.
TEST(MachineState, BrokenToolsLeaveTheirFactUnknown) {
    test::SimEnv sim;
    sim.set("pmset.fail", "pmset: internal error");
    sim.set("ioreg.hang", "30");
    sim.set("notifyutil.out", "nothing useful\n");
    sim.set("idle_seconds", "1");

    const auto failed = platform::power_source();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("pmset -g batt"), std::string::npos) << failed.error().message();
    EXPECT_NE(failed.error().message().find("internal error"), std::string::npos) << failed.error().message();

    const auto started = std::chrono::steady_clock::now();
    const auto hung = platform::idle_time();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(hung);
    // The two extra seconds are slack for starting and stopping the process. The bound shows that
    // a hung tool is given up on at the timeout.
    EXPECT_LT(took, platform::kStateToolTimeout + 2s);

    serving::Conditions all;
    all.pause_on_battery = true;
    all.pause_when_active = 5min;
    all.pause_when_hot = true;
    // 1439 is 24 × 60 − 1, the last minute of a day.
    all.hours = serving::ServingHours{0, 1439};
    std::vector<std::string> unknown;
    // From here ioreg answers again while pmset and notifyutil stay broken, so one reading
    // succeeds between two that fail.
    sim.unset("ioreg.hang");
    const auto facts = serving::read_facts(all,
                                           [&](std::string_view fact, const Error&) { unknown.emplace_back(fact); });
    EXPECT_EQ(unknown, (std::vector<std::string>{"power source", "thermal state"}));
    EXPECT_FALSE(facts.power);
    EXPECT_EQ(facts.idle, 1000ms);
    EXPECT_FALSE(facts.thermal);
    EXPECT_TRUE(facts.minute_of_day);
    // One second of idle time is well under the five minutes asked for, so the user counts as
    // active. The unknown power and thermal facts do not get in the way of that reason.
    EXPECT_EQ(serving::pause_reason(all, facts), "in use");
}
