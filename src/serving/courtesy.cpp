/*
 * Turns the owner's conditions into a decision on whether to serve right now. A round starts with
 * read_facts, which queries the machine for the conditions that are switched on; pause_reason then
 * compares those facts with the conditions and gives the first reason to pause. Hysteresis carries
 * state from round to round, so a pause starts at once but ends after a quiet spell.
 */
#include "serving/courtesy.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace tolvi::serving {

namespace {

constexpr int kMinutesPerDay = 24 * 60;

// "H:MM" or "HH:MM", 00:00 to 23:59.
std::optional<int> parse_clock(std::string_view s) {
    // The length test comes first because it guarantees both minute digits exist before they are
    // indexed. "7:05" has its colon at 1 and size 4, giving 7 * 60 + 5 = 425.
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
    int hours = 0;
    for (char c : s.substr(0, colon)) {
        if (c < '0' || c > '9') return std::nullopt;
        hours = hours * 10 + (c - '0');
    }
    const char m1 = s[colon + 1];
    const char m2 = s[colon + 2];
    if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9') return std::nullopt;
    if (hours > 23) return std::nullopt;
    return hours * 60 + (m1 - '0') * 10 + (m2 - '0');
}

}  // namespace

bool ServingHours::contains(int minute_of_day) const {
    // 22:00-07:00 is start 1320, end 420, so the second test applies: 1410 (23:30) passes on the
    // left, 419 (06:59) on the right, and 420 fails both.
    if (start < end) return minute_of_day >= start && minute_of_day < end;
    return minute_of_day >= start || minute_of_day < end;  // wraps midnight
}

std::string ServingHours::text() const {
    return fmt::format("{:02}:{:02}-{:02}:{:02}", start / 60, start % 60, end / 60, end % 60);
}

Result<ServingHours> parse_serving_hours(std::string_view text) {
    const auto dash = text.find('-');
    const auto start = dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(0, dash));
    const auto end = dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(dash + 1));
    if (!start || !end) return fail("give the window as HH:MM-HH:MM on the 24-hour clock, such as 22:00-07:00");
    // Equal ends would reach the wrapping branch of contains, which would then accept every minute
    // of the day.
    if (*start == *end) return fail("the window starts and ends at the same time, so it has no length");
    return ServingHours{*start, *end};
}

std::optional<std::string> pause_reason(const Conditions& c, const Facts& f) {
    if (c.pause_on_battery && f.power == platform::PowerSource::Battery) return std::string(kOnBattery);
    // An idle time equal to the threshold allows serving: with 5 minutes asked for, 299999 ms
    // pauses and 300000 ms does not.
    if (c.pause_when_active && f.idle && *f.idle < *c.pause_when_active) return std::string(kInUse);
    if (c.hours && f.minute_of_day && !c.hours->contains(*f.minute_of_day)) return std::string(kOutsideHours);
    if (c.pause_when_hot && f.thermal) {
        // Pressure below Heavy gives no reason to pause.
        if (*f.thermal == platform::ThermalPressure::Heavy) return std::string(kThermalSerious);
        if (*f.thermal >= platform::ThermalPressure::Trapping) return std::string(kThermalCritical);
    }
    return std::nullopt;
}

Facts read_facts(const Conditions& c, const std::function<void(std::string_view, const Error&)>& on_unknown) {
    Facts facts;
    if (c.pause_on_battery) {
        if (auto power = platform::power_source()) {
            facts.power = *power;
        } else {
            on_unknown("power source", power.error());
        }
    }
    if (c.pause_when_active) {
        if (auto idle = platform::idle_time()) {
            facts.idle = *idle;
        } else {
            on_unknown("idle time", idle.error());
        }
    }
    if (c.hours) {
        if (auto minute = local_minute_of_day()) {
            facts.minute_of_day = *minute;
        } else {
            on_unknown("local time", Error("the system could not give the local time"));
        }
    }
    if (c.pause_when_hot) {
        if (auto thermal = platform::thermal_pressure()) {
            facts.thermal = *thermal;
        } else {
            on_unknown("thermal state", thermal.error());
        }
    }
    return facts;
}

std::optional<int> local_minute_of_day() {
    // localtime_r need not look at the time zone again; tzset makes it, so a change of zone
    // while the node runs is seen at the next round.
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return std::nullopt;
    const int minute = local.tm_hour * 60 + local.tm_min;
    if (minute < 0 || minute >= kMinutesPerDay) return std::nullopt;
    return minute;
}

const std::optional<std::string>& Hysteresis::update(std::optional<std::string> reason, Clock::time_point now) {
    if (reason) {
        paused_ = std::move(reason);
        // A new reason discards the quiet time gathered so far. With a 60 s hold, all clear at 10
        // s, a reason at 50 s and all clear again at 70 s, serving resumes at 130 s.
        allowed_since_.reset();
        return paused_;
    }
    if (!paused_) return paused_;
    // The hold counts from the first clear round, not from when the pause began.
    if (!allowed_since_) allowed_since_ = now;
    if (now - *allowed_since_ >= hold_) {
        paused_.reset();
        allowed_since_.reset();
    }
    return paused_;
}

}  // namespace tolvi::serving
