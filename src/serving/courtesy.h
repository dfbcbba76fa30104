// When the Mac's owner wants the node to serve: only on mains power, only once they have left the
// keyboard alone for a while, only inside certain hours, not while the Mac runs hot. Each
// condition is off unless the owner asks for it; the facts come from macOS's own tools and a fact
// that cannot be read counts as allowing, so a broken tool never keeps the node paused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/machine_state.h"

namespace tolvi::serving {

// A window of local time in minutes since midnight, start included, end not; it may wrap midnight
// ("22:00-07:00"). Start and end are never equal.
struct ServingHours {
    int start = 0;
    int end = 0;
    bool contains(int minute_of_day) const;
    std::string text() const;  // "22:00-07:00"
};
// "HH:MM-HH:MM", 24-hour clock; an error saying what is wrong.
Result<ServingHours> parse_serving_hours(std::string_view text);

struct Conditions {
    bool pause_on_battery = false;
    std::optional<std::chrono::minutes> pause_when_active;  // idle time the owner must have left
    std::optional<ServingHours> hours;
    bool pause_when_hot = false;
    bool any() const { return pause_on_battery || pause_when_active || hours || pause_when_hot; }
};

// What was found in one round; nothing where the fact was not asked for or could not be read.
struct Facts {
    std::optional<platform::PowerSource> power;
    std::optional<std::chrono::milliseconds> idle;
    std::optional<platform::ThermalPressure> thermal;
    std::optional<int> minute_of_day;  // local time
};

// The reasons, as the log, status, metrics and the refusals all name them.
inline constexpr std::string_view kOnBattery = "on battery power";
inline constexpr std::string_view kInUse = "in use";
inline constexpr std::string_view kOutsideHours = "outside serving hours";
inline constexpr std::string_view kThermalSerious = "thermal state serious";
inline constexpr std::string_view kThermalCritical = "thermal state critical";

// Why the node should pause now, or nothing when every condition allows (or is unknown). The
// first condition that says pause is the reason, in the order the options are listed.
std::optional<std::string> pause_reason(const Conditions& conditions, const Facts& facts);

// Reads the facts the conditions need, with the machine's tools; a fact that cannot be read is
// left out, and `on_unknown(fact, error)` is told. Blocking: call it off the serving thread.
Facts read_facts(const Conditions& conditions,
                 const std::function<void(std::string_view fact, const Error& error)>& on_unknown);

// The local time of day in minutes since midnight, the time zone read afresh (it may change while
// the node runs).
std::optional<int> local_minute_of_day();

// Pausing at once, resuming only once every condition has allowed for `hold` without a break: a
// condition that flaps pauses the node once and lets it resume only after it has settled.
class Hysteresis {
public:
    using Clock = std::chrono::steady_clock;
    explicit Hysteresis(Clock::duration hold) : hold_(hold) {}

    // The reason to be paused now (nothing: serve), given this round's reason.
    const std::optional<std::string>& update(std::optional<std::string> reason, Clock::time_point now);
    const std::optional<std::string>& paused() const { return paused_; }

private:
    Clock::duration hold_;
    std::optional<std::string> paused_;
    std::optional<Clock::time_point> allowed_since_;
};

}  // namespace tolvi::serving
