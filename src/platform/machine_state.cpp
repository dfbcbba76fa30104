/*
 * Asks macOS's command-line tools about power, input idle time and heat, and turns their text into
 * typed values. Each reader passes the output of `ask` to its own parser, which works on the text
 * alone. Output without the expected marker, or with a value out of range, becomes an error and
 * not a default, so a caller can tell unknown from a real reading.
 */
#include "platform/machine_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/process.h"

namespace tolvi::platform {

namespace {

// Runs one of the state tools with the short deadline; its standard output when it answered.
Result<std::string> ask(std::string_view macos_path, std::vector<std::string> args) {
    RunOptions options;
    options.timeout = kStateToolTimeout;
    options.max_output = 1024 * 1024;
    // The command as error messages show it, such as "pmset -g batt". For a path without a slash,
    // rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
    std::string shown(macos_path.substr(macos_path.rfind('/') + 1));
    for (const auto& a : args) shown += " " + a;
    auto out = run(host_program(macos_path), args, options);
    if (!out) return fail(fmt::format("{}: {}", shown, out.error().message()));
    if (!out->success()) return fail(fmt::format("{}: {}", shown, out->failure_text()));
    return std::move(out->out);
}

// The line of `text` that holds `needle`, from where it starts.
std::optional<std::string_view> after(std::string_view text, std::string_view needle) {
    const auto at = text.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    // The result runs to the end of `text`, past the end of the line, so the caller has to cut it.
    return text.substr(at + needle.size());
}

}  // namespace

Result<PowerSource> parse_power_source(std::string_view pmset_batt) {
    const auto rest = after(pmset_batt, "Now drawing from '");
    const auto end = rest ? rest->find('\'') : std::string_view::npos;
    // The closing quote must come before any line feed; otherwise a quote on a later line could
    // end the name.
    if (!rest || end == std::string_view::npos || rest->substr(0, end).find('\n') != std::string_view::npos) {
        return fail("pmset -g batt did not say where the power comes from");
    }
    const auto source = rest->substr(0, end);
    if (source == "AC Power") return PowerSource::Ac;
    if (source == "Battery Power" || source == "UPS Power") return PowerSource::Battery;
    return fail(fmt::format("pmset -g batt named an unknown power source '{}'", text::printable(source)));
}

Result<PowerSource> power_source() {
    auto out = ask("/usr/bin/pmset", {"-g", "batt"});
    if (!out) return fail(std::move(out.error()));
    return parse_power_source(*out);
}

Result<std::chrono::milliseconds> parse_hid_idle_time(std::string_view ioreg_out) {
    constexpr std::string_view kKey = "\"HIDIdleTime\" = ";
    std::optional<std::uint64_t> shortest;
    for (auto at = ioreg_out.find(kKey); at != std::string_view::npos; at = ioreg_out.find(kKey, at + 1)) {
        auto rest = ioreg_out.substr(at + kKey.size());
        rest = rest.substr(0, rest.find_first_not_of("0123456789"));
        const auto ns = text::parse_u64(rest);
        // One unreadable value fails the whole reading, even after good ones: it might have been
        // the shortest.
        if (!ns) return fail("ioreg gave an HIDIdleTime that is not a number");
        if (!shortest || *ns < *shortest) shortest = ns;
    }
    if (!shortest) return fail("ioreg -c IOHIDSystem gave no HIDIdleTime");
    // Rounded down to whole milliseconds: readings of 7,000,000,000 and 2,500,000 ns give 2 ms.
    return std::chrono::milliseconds(*shortest / 1'000'000);
}

Result<std::chrono::milliseconds> idle_time() {
    auto out = ask("/usr/sbin/ioreg", {"-c", "IOHIDSystem", "-d", "4"});
    if (!out) return fail(std::move(out.error()));
    return parse_hid_idle_time(*out);
}

Result<ThermalPressure> parse_thermal_pressure(std::string_view notifyutil_out) {
    // One line: the key, a space, the state as a number.
    const auto line = text::trim(notifyutil_out);
    const auto space = line.rfind(' ');
    // Without a space the value stays empty, and the test below stops there before it compares the
    // key.
    const auto value = space == std::string_view::npos ? std::optional<std::uint64_t>()
                                                       : text::parse_u64(line.substr(space + 1));
    if (!value || text::trim(line.substr(0, space)) != kThermalPressureKey) {
        return fail("notifyutil gave no thermal pressure level");
    }
    // Checked before the cast: 4 passes, 5 is an error. This relies on Sleeping being the highest
    // enumerator and on the values having no gaps.
    if (*value > static_cast<std::uint64_t>(ThermalPressure::Sleeping)) {
        return fail(fmt::format("notifyutil gave an unknown thermal pressure level {}", *value));
    }
    return static_cast<ThermalPressure>(*value);
}

Result<ThermalPressure> thermal_pressure() {
    auto out = ask("/usr/bin/notifyutil", {"-g", std::string(kThermalPressureKey)});
    if (!out) return fail(std::move(out.error()));
    return parse_thermal_pressure(*out);
}

}  // namespace tolvi::platform
