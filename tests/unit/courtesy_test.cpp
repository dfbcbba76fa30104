// When the owner wants the node to pause: the serving window, the conditions weighed against the
// facts, the hold before resuming, and the local clock.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "serving/courtesy.h"

using namespace tolvi;
using namespace std::chrono_literals;
using platform::PowerSource;
using platform::ThermalPressure;
using serving::Conditions;
using serving::Facts;

TEST(ServingHours, ParsesWindowsAndRefusesTheRest) {
    struct Case {
        // Times are minutes after midnight, so 17:30 becomes 17 * 60 + 30 = 1050. The shown text
        // is what text() gives back, and it pads the hour: "7:05-9:00" is accepted but comes out
        // as "07:05-09:00".
        const char* text;
        int start;
        int end;
        const char* shown;
    };
    const Case good[] = {
        {"09:00-17:30", 540, 1050, "09:00-17:30"},
        {"22:00-07:00", 1320, 420, "22:00-07:00"},
        {"7:05-9:00", 425, 540, "07:05-09:00"},
        {"00:00-23:59", 0, 1439, "00:00-23:59"},
    };
    for (const auto& c : good) {
        const auto h = serving::parse_serving_hours(c.text);
        ASSERT_TRUE(h) << c.text;
        EXPECT_EQ(h->start, c.start) << c.text;
        EXPECT_EQ(h->end, c.end) << c.text;
        EXPECT_EQ(h->text(), c.shown);
    }
    // A one-digit hour parses, but a one-digit minute, a three-digit hour, a sign, spaces around
    // the dash or a seconds part do not. 24:00 is refused too, so the latest minute is 1439. Every
    // malformed window gets the same message, which shows the expected form.
    for (const char* bad : {"", "09:00", "09:00-", "-17:00", "24:00-07:00", "09:60-10:00", "9-17", "09:00-17:00:00",
                            "09:00 - 17:00", "+9:00-17:00", "009:00-17:00", "09:0-17:00", "ab:cd-ef:gh"}) {
        const auto h = serving::parse_serving_hours(bad);
        ASSERT_FALSE(h) << bad;
        EXPECT_EQ(h.error().message(), "give the window as HH:MM-HH:MM on the 24-hour clock, such as 22:00-07:00")
            << bad;
    }
    // This text is well formed, so it gets its own message rather than the one about the format.
    const auto empty = serving::parse_serving_hours("08:15-08:15");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "the window starts and ends at the same time, so it has no length");
}

TEST(ServingHours, ContainsStartButNotEndAndWrapsMidnight) {
    const serving::ServingHours day{540, 1050};     // 09:00-17:30
    // A start later than the end means the window crosses midnight: it covers 1320 to 1439 and
    // then 0 to 419. Minute 420 is already outside, as the end is excluded here just as it is for
    // the daytime window.
    const serving::ServingHours night{1320, 420};   // 22:00-07:00
    EXPECT_FALSE(day.contains(539));
    EXPECT_TRUE(day.contains(540));
    EXPECT_TRUE(day.contains(1049));
    EXPECT_FALSE(day.contains(1050));
    EXPECT_TRUE(night.contains(1320));
    EXPECT_TRUE(night.contains(1439));
    EXPECT_TRUE(night.contains(0));
    EXPECT_TRUE(night.contains(419));
    EXPECT_FALSE(night.contains(420));
    EXPECT_FALSE(night.contains(720));
}

TEST(Courtesy, PauseReasonWeighsOnlyTheConditionsAskedFor) {
    Conditions all;
    all.pause_on_battery = true;
    all.pause_when_active = 10min;
    all.hours = serving::ServingHours{1320, 420};
    all.pause_when_hot = true;
    // These facts satisfy every condition above: 11 minutes idle against the 10 required, minute
    // 60 (01:00) inside 22:00-07:00, and moderate pressure, which does not count as hot. A case
    // that changes one fact therefore has only one possible reason to pause.
    const Facts calm{PowerSource::Ac, 11min, ThermalPressure::Moderate, 60};

    struct Case {
        const char* name;
        Conditions conditions;
        Facts facts;
        std::optional<std::string> reason;
    };
    // Works on a copy, so a change made for one case does not leak into the next.
    auto with = [&](auto change) {
        Facts f = calm;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"all allow", all, calm, std::nullopt},
        {"no condition asked", Conditions{}, Facts{PowerSource::Battery, 0ms, ThermalPressure::Sleeping, 720},
         std::nullopt},
        {"battery", all, with([](Facts& f) { f.power = PowerSource::Battery; }), "on battery power"},
        {"just under the idle time", all, with([](Facts& f) { f.idle = 10min - 1ms; }), "in use"},
        {"exactly the idle time", all, with([](Facts& f) { f.idle = 10min; }), std::nullopt},
        {"outside the hours", all, with([](Facts& f) { f.minute_of_day = 420; }), "outside serving hours"},
        {"heavy is serious", all, with([](Facts& f) { f.thermal = ThermalPressure::Heavy; }), "thermal state serious"},
        {"trapping is critical", all, with([](Facts& f) { f.thermal = ThermalPressure::Trapping; }),
         "thermal state critical"},
        {"sleeping is critical", all, with([](Facts& f) { f.thermal = ThermalPressure::Sleeping; }),
         "thermal state critical"},
        {"battery comes first", all, Facts{PowerSource::Battery, 0ms, ThermalPressure::Sleeping, 720},
         "on battery power"},
        // A fact that could not be read never pauses.
        {"all unknown", all, Facts{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(serving::pause_reason(c.conditions, c.facts), c.reason) << c.name;
}

TEST(Courtesy, HysteresisPausesAtOnceAndResumesOnlyAfterAQuietHold) {
    using Clock = serving::Hysteresis::Clock;
    // Time is passed in by the caller, so the test steps through a minute of hold without
    // sleeping.
    const Clock::time_point t0{};
    serving::Hysteresis h(60s);
    EXPECT_EQ(h.update(std::nullopt, t0), std::nullopt);
    EXPECT_EQ(h.update("on battery power", t0 + 1s), "on battery power");
    // The condition has cleared, but the old reason is still reported while the hold runs, counted
    // from this update at 2 s.
    EXPECT_EQ(h.update(std::nullopt, t0 + 2s), "on battery power");
    EXPECT_EQ(h.update(std::nullopt, t0 + 61s), "on battery power");  // 59 s clear
    // The condition flaps back: the hold starts again from its next clearing.
    EXPECT_EQ(h.update("in use", t0 + 62s), "in use");
    // Clear again from 63 s. At 122 s only 59 s have passed, and at 123 s the full 60 s have,
    // which is enough to resume.
    EXPECT_EQ(h.update(std::nullopt, t0 + 63s), "in use");
    EXPECT_EQ(h.update(std::nullopt, t0 + 122s), "in use");
    EXPECT_EQ(h.update(std::nullopt, t0 + 123s), std::nullopt);
    EXPECT_EQ(h.update(std::nullopt, t0 + 124s), std::nullopt);

    // With no hold, a clear reading at the very same instant as the pause resumes at once.
    serving::Hysteresis none(0s);
    EXPECT_EQ(none.update("in use", t0), "in use");
    EXPECT_EQ(none.update(std::nullopt, t0), std::nullopt);
}

// The time zone is read afresh: a zone changed while the node runs moves the window.
TEST(Courtesy, LocalMinuteFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied into a string because the setenv calls below may invalidate the pointer getenv
    // returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    const auto utc = serving::local_minute_of_day();
    ::setenv("TZ", "UTC-5", 1);  // five hours east of UTC
    // POSIX zone strings give the offset to add to local time to reach UTC, so the minus sign puts
    // this zone ahead.
    const auto east = serving::local_minute_of_day();
    // The zone is put back before the assertions, since a failing ASSERT leaves the test early and
    // later tests would inherit the changed zone.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(utc && east);
    EXPECT_GE(*utc, 0);
    EXPECT_LT(*utc, 1440);
    // Both were read within a moment of each other (a minute may tick over between them).
    const int diff = ((*east - *utc) % 1440 + 1440) % 1440;
    // The double modulo keeps the difference positive when the eastern zone is already in the next
    // day: with UTC at 1200 and east at 60, -1140 becomes 300.
    EXPECT_TRUE(diff == 300 || diff == 301) << diff;
}
