// What the Mac's owner is doing with it right now, as macOS's own tools report it: where the
// power comes from, how long since the last keyboard, mouse or trackpad input, and how hard the
// system is pressing against heat. Each reader runs its tool with a short deadline and fails with
// what went wrong when the tool cannot run, hangs, or answers something it does not recognise;
// the parsers are apart so that every answer the tools give can be checked on its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvi::platform {

// A tool that answers the owner's state is asked every few seconds: one that takes longer than
// this is killed, and its fact counts as unknown for that round.
inline constexpr std::chrono::milliseconds kStateToolTimeout{3'000};

enum class PowerSource { Ac, Battery };

// `pmset -g batt`: "Now drawing from 'AC Power'" or "'Battery Power'"; a UPS counts as battery
// (the mains are gone).
Result<PowerSource> power_source();
Result<PowerSource> parse_power_source(std::string_view pmset_batt);

// `ioreg -c IOHIDSystem -d 4`: the "HIDIdleTime" (nanoseconds since the last input event). Where
// several HID systems answer, the shortest idle time wins: any input means the owner is there.
Result<std::chrono::milliseconds> idle_time();
Result<std::chrono::milliseconds> parse_hid_idle_time(std::string_view ioreg_out);

// The system's thermal pressure, as `notifyutil -g com.apple.system.thermalpressurelevel` reads
// it (the state behind ProcessInfo's thermal state): nominal, moderate, heavy, trapping, sleeping.
// `pmset -g therm` says nothing on Apple Silicon, so it is not asked.
enum class ThermalPressure { Nominal = 0, Moderate = 1, Heavy = 2, Trapping = 3, Sleeping = 4 };
inline constexpr std::string_view kThermalPressureKey = "com.apple.system.thermalpressurelevel";
Result<ThermalPressure> thermal_pressure();
Result<ThermalPressure> parse_thermal_pressure(std::string_view notifyutil_out);

}  // namespace tolvi::platform
