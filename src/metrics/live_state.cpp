#include "metrics/live_state.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tolvi::metrics {

using nlohmann::json;

Result<std::filesystem::path> live_state_path() {
    auto dir = platform::node_dir();
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "serve.json";
}

// Overwrites the counted fields and leaves pid, identity, start time, mode, model and ports as
// they were. The counters are read one after another with no common lock, so a request ending
// meanwhile can show in one number and not yet in another.
void take_counts(LiveState& s, const Node& n) {
    s.connected_since = n.connected_since.value();
    s.completed = n.requests[static_cast<std::size_t>(Outcome::Completed)].value();
    s.errors = n.requests[static_cast<std::size_t>(Outcome::Error)].value();
    s.refused = n.requests[static_cast<std::size_t>(Outcome::Refused)].value();
    s.in_flight = n.in_flight.value();
    s.prompt_tokens = n.prompt_tokens.value();
    s.completion_tokens = n.completion_tokens.value();
    s.last_error = n.last_error();
    s.paused_reason = n.pause_reason();
    // Decided from the reason copied just above, not from the paused gauge, so an empty reason
    // goes with a time of 0 even if a resume lands between the reads.
    s.paused_since = s.paused_reason.empty() ? 0 : n.paused_since.value();
}

// A connected_since of 0, an empty last_error and an unset metrics_port are written as null, which
// from_json reads back as those same defaults.
std::string to_json(const LiveState& s) {
    json doc = {
        {"pid", s.pid},
        {"process", {{"started", s.identity.started}, {"program", s.identity.program}}},
        {"started_at", s.started_at},
        {"mode", s.mode},
        {"model", s.model},
        {"backend_port", s.backend_port},
        {"metrics_port", s.metrics_port ? json(*s.metrics_port) : json(nullptr)},
        {"connected_since", s.connected_since ? json(s.connected_since) : json(nullptr)},
        {"requests",
         {{"completed", s.completed}, {"error", s.errors}, {"refused", s.refused}, {"in_flight", s.in_flight}}},
        {"tokens", {{"prompt", s.prompt_tokens}, {"completion", s.completion_tokens}}},
        {"last_error", s.last_error.empty() ? json(nullptr) : json(s.last_error)},
    };
    // Only while paused, so the file of a node that never pauses reads as it always did.
    if (!s.paused_reason.empty()) doc["paused"] = {{"reason", s.paused_reason}, {"since", s.paused_since}};
    // The replace handler puts U+FFFD in place of invalid UTF-8, say in an error text cut
    // mid-character; the default handler would throw here.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<LiveState> from_json(std::string_view text) {
    // The node writes a few hundred bytes; the file is read as outside text all the same.
    const auto parsed = bounded_json::parse<json>(text, {.max_bytes = 1u << 20});
    if (!parsed || !parsed->is_object()) return fail("not a JSON object");
    const json& doc = *parsed;
    LiveState s;
    try {
        s.pid = doc.at("pid").get<std::int64_t>();
        s.identity.started = doc.at("process").at("started").get<std::uint64_t>();
        s.identity.program = doc.at("process").at("program").get<std::string>();
        s.started_at = doc.at("started_at").get<std::int64_t>();
        s.mode = doc.at("mode").get<std::string>();
        s.model = doc.at("model").get<std::string>();
        s.backend_port = doc.at("backend_port").get<std::uint16_t>();
        if (const auto& m = doc.at("metrics_port"); !m.is_null()) s.metrics_port = m.get<std::uint16_t>();
        if (const auto& c = doc.at("connected_since"); !c.is_null()) s.connected_since = c.get<std::int64_t>();
        const auto& r = doc.at("requests");
        s.completed = r.at("completed").get<std::uint64_t>();
        s.errors = r.at("error").get<std::uint64_t>();
        s.refused = r.at("refused").get<std::uint64_t>();
        s.in_flight = r.at("in_flight").get<std::int64_t>();
        s.prompt_tokens = doc.at("tokens").at("prompt").get<std::uint64_t>();
        s.completion_tokens = doc.at("tokens").at("completion").get<std::uint64_t>();
        if (const auto& e = doc.at("last_error"); !e.is_null()) s.last_error = e.get<std::string>();
        if (const auto p = doc.find("paused"); p != doc.end() && !p->is_null()) {
            s.paused_reason = p->at("reason").get<std::string>();
            s.paused_since = p->at("since").get<std::int64_t>();
        }
    } catch (const json::exception& e) {
        return fail(fmt::format("not a serve state: {}", e.what()));
    }
    if (s.pid <= 0) return fail("not a serve state: no process id");
    return s;
}

Status write_live_state(const std::filesystem::path& path, std::string_view json_text) {
    return platform::write_own_file_atomically(path, json_text, 0600);
}

void remove_live_state(const std::filesystem::path& path, std::int64_t pid) {
    auto text = platform::read_regular_file(path);
    if (!text) return;
    auto state = from_json(*text);
    if (!state || state->pid != pid) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::optional<LiveState> read_running(const std::filesystem::path& path, std::string* problem) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    auto text = platform::read_regular_file(path);
    if (!text) {
        if (problem) *problem = fmt::format("cannot read {}: {}", path.string(), text.error().message());
        return std::nullopt;
    }
    auto state = from_json(*text);
    if (!state) {
        if (problem) *problem = fmt::format("ignoring {}: {}", path.string(), state.error().message());
        return std::nullopt;
    }
    // A file left by a serve that was killed, or one naming some other program, says nothing.
    if (platform::process_identity(static_cast<pid_t>(state->pid)) != state->identity) return std::nullopt;
    return std::move(*state);
}

}  // namespace tolvi::metrics
