// What the node counts while it serves: requests by outcome, tokens, time to the first chunk and
// to the end, the coordinator link, the inference server's health. Shown as Prometheus text on
// the metrics port and summed up in the live state file.
//
// Counting is a relaxed atomic add: nothing on the relay path takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tolvi::metrics {

class Counter {
public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

// Seconds, in the buckets a chat completion spans: from a first chunk in milliseconds to a long
// answer in minutes.
class Histogram {
public:
    static constexpr std::array<double, 14> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                    1,     2.5,  5,     10,   30,  60,   300};
    void observe(std::chrono::steady_clock::duration d);
    // Prometheus lines for this histogram under `name` (cumulative buckets, +Inf, sum, count).
    void render(std::string& out, const char* name) const;
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets_{};  // each bucket on its own
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_ns_{0};
};

enum class Outcome : std::uint8_t { Completed, Error, Refused };

// Everything counted, one per process.
struct Node {
    Gauge coordinator_connected;        // 1 while registered on a live link
    Gauge connected_since;              // Unix seconds of the registration, 0 when not connected
    Counter registrations;
    std::array<Counter, 3> requests;    // by Outcome
    Gauge in_flight;
    Counter prompt_tokens;
    Counter completion_tokens;
    Histogram duration;
    Histogram first_chunk;
    Gauge backend_up;                   // the last health check passed
    Counter backend_restarts;
    Counter heartbeats;
    Gauge shutting_down;
    Gauge paused;        // 1 while the node pauses at its owner's wish
    Gauge paused_since;  // Unix seconds of the pause, 0 when serving

    void set_last_error(std::string text);
    std::string last_error() const;
    // The pause and its reason; nothing clears it but resume().
    void pause(std::string reason);
    void resume();
    std::string pause_reason() const;  // empty when serving

private:
    mutable std::mutex error_mutex_;  // taken only when a request fails, when the pause changes and
                                      // when the state is written
    std::string last_error_;
    std::string pause_reason_;
};

Node& node();

// The wall clock in Unix seconds, as the live state and connected_since record times.
std::int64_t unix_seconds_now();

// One request from arrival to its terminal answer: counted in flight while it lives, timed to its
// first chunk and to its end. A request dropped without an outcome (the link went away) counts
// as an error.
class Request {
public:
    Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    void first_chunk();
    void finish(Outcome outcome, std::uint64_t prompt_tokens = 0, std::uint64_t completion_tokens = 0);

private:
    std::chrono::steady_clock::time_point started_;
    bool chunked_ = false;
    bool finished_ = false;
};

// The labels of the info metric.
struct Info {
    std::string version;
    std::string backend;
    std::string model;
};

// The Prometheus text exposition (format 0.0.4) of everything counted.
std::string render(const Node& n, const Info& info);

// Why the node is not ready, or nothing when it is: not paused, the last health check passed and,
// with a coordinator, the node is registered on a live link.
std::optional<std::string> not_ready_reason(const Node& n, bool coordinator_mode);

}  // namespace tolvi::metrics
