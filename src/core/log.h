// Levelled logging to standard output, one line per event:
//   2026-01-31T12:34:56.789012Z  INFO tolvi_provider: message key=value
// Each module logs under its own target (its module path). The filter is fixed at set-up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvi::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Installs the process-wide logger. `verbose` picks the filter "tolvi_provider=debug,info",
// otherwise "tolvi_provider=info,warn". Colour escapes unless NO_COLOR is set and non-empty.
void setup_logging(bool verbose);

bool enabled(std::string_view target, Level level);

using Field = std::pair<std::string_view, std::string_view>;
void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields = {});

// Formats one event line (without the line break); exposed for tests.
std::string format_line(std::string_view target, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

class Target {
public:
    constexpr explicit Target(std::string_view name) : name_(name) {}
    constexpr std::string_view name() const { return name_; }

    template <class... Args>
    void log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(name_, level)) emit(name_, level, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void trace(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Trace, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Debug, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Info, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Warn, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Error, f, std::forward<Args>(a)...);
    }

private:
    std::string_view name_;
};

// The program's own top-level target.
inline constexpr Target main{"tolvi_provider"};

}  // namespace tolvi::log
