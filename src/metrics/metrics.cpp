/*
 * Counts what happens to requests and prints the totals as Prometheus text. A Request adds itself
 * to the shared node() on construction, times its first chunk, and books its outcome, tokens and
 * duration once through finish, with the destructor as a fallback. render reads a Node to build
 * the exposition, and not_ready_reason reads its gauges to judge readiness. The numbers are
 * relaxed atomics, while the last error and the pause reason are strings behind one mutex.
 */
#include "metrics/metrics.h"

#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvi::metrics {

namespace {

// Indexed by the numeric value of Outcome, so the order must follow the enum. A new outcome needs
// a name here and a larger requests array in Node.
constexpr const char* kOutcomeNames[] = {"completed", "error", "refused"};

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string label_value(std::string_view v) {
    // One pass over the input, so a backslash added by escaping is not escaped again: a"b becomes
    // a\"b.
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Goes out once per metric name, before its samples. Metrics with labels or buckets call it
// directly and then write their own sample lines.
void header(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <typename T>
void single(std::string& out, const char* name, const char* type, const char* help, T value) {
    header(out, name, type, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

void Histogram::observe(std::chrono::steady_clock::duration d) {
    const double seconds = std::chrono::duration<double>(d).count();
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        if (seconds <= kBounds[i]) {
            buckets_[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A negative duration adds 0, because the cast to unsigned would turn it into a huge sum.
    // Whole nanoseconds allow a plain integer add; 1.5 s is stored as 1500000000 and rendered as
    // 1.5.
    sum_ns_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::render(std::string& out, const char* name) const {
    // Read the count first: a scrape racing an observation then never shows a bucket above it.
    const std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        // observe raises the bucket before the count, so the buckets may already hold 6 when the
        // count was read as 5. The cap keeps the series at or below the +Inf line.
        if (cumulative > count) cumulative = count;
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, kBounds[i], cumulative);
    }
    // Doubled braces are fmt's escape for a literal brace. +Inf and _count print the same local
    // value, so they agree within one scrape.
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, count);
    fmt::format_to(std::back_inserter(out), "{}_sum {}\n", name,
                   static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
    fmt::format_to(std::back_inserter(out), "{}_count {}\n", name, count);
}

void Node::set_last_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(text);
}

std::string Node::last_error() const {
    std::lock_guard lock(error_mutex_);
    return last_error_;
}

// Pausing again while paused replaces the reason but keeps the time of the first pause. The mutex
// covers the check and the updates, so two callers cannot both start a pause.
void Node::pause(std::string reason) {
    std::lock_guard lock(error_mutex_);
    pause_reason_ = std::move(reason);
    if (paused.value() == 0) paused_since.set(unix_seconds_now());
    paused.set(1);
}

void Node::resume() {
    std::lock_guard lock(error_mutex_);
    pause_reason_.clear();
    paused.set(0);
    paused_since.set(0);
}

std::string Node::pause_reason() const {
    std::lock_guard lock(error_mutex_);
    return pause_reason_;
}

// A function-local static is built on the first call, and the language makes that safe when
// several threads arrive at once.
Node& node() {
    static Node n;
    return n;
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Times come from the steady clock, so a change of the wall clock does not distort durations. The
// 1 added to in_flight is taken back in finish.
Request::Request() : started_(std::chrono::steady_clock::now()) { node().in_flight.add(1); }

Request::~Request() {
    if (!finished_) finish(Outcome::Error);
}

// Later chunks, and chunks after the end, are ignored, so a request adds at most one observation
// to the histogram.
void Request::first_chunk() {
    if (chunked_ || finished_) return;
    chunked_ = true;
    node().first_chunk.observe(std::chrono::steady_clock::now() - started_);
}

// The first call wins. Later ones return at once, including the destructor's check, so in_flight
// drops exactly once per request.
void Request::finish(Outcome outcome, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    if (finished_) return;
    finished_ = true;
    Node& n = node();
    n.in_flight.add(-1);
    n.requests[static_cast<std::size_t>(outcome)].add();
    if (prompt_tokens) n.prompt_tokens.add(prompt_tokens);
    if (completion_tokens) n.completion_tokens.add(completion_tokens);
    // Refused requests are counted but not timed, which keeps their quick endings from pulling the
    // duration histogram down.
    if (outcome != Outcome::Refused) n.duration.observe(std::chrono::steady_clock::now() - started_);
}

std::string render(const Node& n, const Info& info) {
    std::string out;
    out.reserve(4096);
    header(out, "tolvi_provider_info", "gauge", "The node's version and what it serves.");
    fmt::format_to(std::back_inserter(out), "tolvi_provider_info{{version=\"{}\",backend=\"{}\",model=\"{}\"}} 1\n",
                   label_value(info.version), label_value(info.backend), label_value(info.model));
    single(out, "tolvi_coordinator_connected", "gauge", "1 while the node is registered on a live coordinator link.",
           n.coordinator_connected.value());
    single(out, "tolvi_coordinator_registrations_total", "counter", "Registrations sent to the coordinator.",
           n.registrations.value());
    header(out, "tolvi_requests_total", "counter", "Inference requests by how they ended.");
    for (std::size_t i = 0; i < n.requests.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "tolvi_requests_total{{outcome=\"{}\"}} {}\n", kOutcomeNames[i],
                       n.requests[i].value());
    }
    single(out, "tolvi_requests_in_flight", "gauge", "Inference requests being answered.", n.in_flight.value());
    single(out, "tolvi_prompt_tokens_total", "counter", "Prompt tokens in the usage the node reported.",
           n.prompt_tokens.value());
    single(out, "tolvi_completion_tokens_total", "counter", "Completion tokens in the usage the node reported.",
           n.completion_tokens.value());
    header(out, "tolvi_request_duration_seconds", "histogram", "Time from a request's arrival to its last answer.");
    n.duration.render(out, "tolvi_request_duration_seconds");
    header(out, "tolvi_time_to_first_chunk_seconds", "histogram", "Time from a request's arrival to its first chunk.");
    n.first_chunk.render(out, "tolvi_time_to_first_chunk_seconds");
    single(out, "tolvi_backend_up", "gauge", "1 when the inference server's last health check passed.",
           n.backend_up.value());
    single(out, "tolvi_backend_restarts_total", "counter", "Restarts of the inference server by the health monitor.",
           n.backend_restarts.value());
    single(out, "tolvi_heartbeats_sent_total", "counter", "Heartbeats sent to the coordinator.", n.heartbeats.value());
    header(out, "tolvi_paused", "gauge",
           "1 while the node pauses at its owner's wish, with the reason; 0 while it serves.");
    // Read once so that the label and the value agree: the reason is fetched only when this copy
    // says paused, and otherwise the label is empty with value 0.
    const bool paused = n.paused.value() != 0;
    fmt::format_to(std::back_inserter(out), "tolvi_paused{{reason=\"{}\"}} {}\n",
                   label_value(paused ? n.pause_reason() : std::string()), paused ? 1 : 0);
    return out;
}

// The order sets which reason is given when several hold: a paused node whose backend is also down
// reports the pause. The coordinator link counts only in coordinator mode, so a local node can be
// ready without one.
std::optional<std::string> not_ready_reason(const Node& n, bool coordinator_mode) {
    if (n.shutting_down.value() != 0) return "shutting down";
    if (n.paused.value() != 0) return "paused: " + n.pause_reason();
    if (n.backend_up.value() == 0) return "backend not ready";
    if (coordinator_mode && n.coordinator_connected.value() == 0) return "not connected to coordinator";
    return std::nullopt;
}

}  // namespace tolvi::metrics
