/*
 * Filters log messages by target and severity, formats the whole line here and hands it to a
 * spdlog logger on standard output. setup_logging fills the shared state: the logger, the colour
 * flag and the two minimum levels. emit then reads that state for each message, and drops the
 * message while there is no logger. The logger pointer is not atomic, so setup_logging must finish
 * before other threads start to log.
 */
#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tolvi::log {
namespace {

constexpr std::string_view kOwnTarget = "tolvi_provider";

// Minimum levels for our own targets and for everyone else; Off until set-up.
constexpr int kOff = 99;
std::atomic<int> own_min{kOff};
std::atomic<int> other_min{kOff};
std::atomic<bool> use_colour{false};

std::shared_ptr<spdlog::logger>& sink_logger() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// A prefix match, so a target such as "tolvi_provider::coordinator" counts as our own.
bool is_own_target(std::string_view target) { return target.starts_with(kOwnTarget); }

// The line is fully formatted by us; the spdlog sink only adds the line break and serialises
// writers.
class PassThroughFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.begin(), msg.payload.end());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PassThroughFormatter>(); }
};

std::string timestamp_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // Fills the caller's own tm, so threads can format at once; the result is UTC, hence the Z.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

void setup_logging(bool verbose) {
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR turns colour off only when it holds something; set but empty, it leaves colour on.
    use_colour = !(no_colour && *no_colour);
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tolvi", std::move(sink));
    logger->set_formatter(std::make_unique<PassThroughFormatter>());
    // spdlog must let every line through, because enabled() has already done the filtering.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    sink_logger() = std::move(logger);
    own_min = static_cast<int>(verbose ? Level::Debug : Level::Info);
    other_min = static_cast<int>(verbose ? Level::Info : Level::Warn);
}

bool enabled(std::string_view target, Level level) {
    // Relaxed loads are enough: each minimum stands alone and publishes no other data.
    const int min = is_own_target(target) ? own_min.load(std::memory_order_relaxed)
                                          : other_min.load(std::memory_order_relaxed);
    return static_cast<int>(level) >= min;
}

std::string format_line(std::string_view target, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    // Besides target and message, a coloured line takes 61 characters: 27 for the timestamp, 5 for
    // the level, 25 of escape codes and 4 of separators. Only fields can make the string grow.
    line.reserve(64 + target.size() + message.size());
    const std::string ts = timestamp_now();
    const auto name = level_name(level);
    // Padded before the escape codes go in, so they don't count towards the width; INFO becomes "
    // INFO" and the targets line up.
    const std::string padded = fmt::format("{:>5}", name);
    if (colour) {
        fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", ts,
                       level_colour(level), padded, target, message);
        for (const auto& [k, v] : fields)
            fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", k, v);
    } else {
        fmt::format_to(std::back_inserter(line), "{} {} {}: {}", ts, padded, target, message);
        for (const auto& [k, v] : fields) fmt::format_to(std::back_inserter(line), " {}={}", k, v);
    }
    return line;
}

void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(target, level)) return;
    auto& logger = sink_logger();
    if (!logger) return;
    const std::string line = format_line(target, level, message, fields, use_colour.load());
    // The level given here is nominal, since the real one is already in the text. The line goes in
    // as a message, not a format string, so braces in it are printed as they are.
    logger->log(spdlog::level::info, std::string_view(line));
}

}  // namespace tolvi::log
