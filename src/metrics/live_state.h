// ~/.tolvi/serve.json: what a running serve is doing, kept current while it runs so that
// `status` can show it. Written whole and renamed into place, so a reader never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "metrics/metrics.h"
#include "platform/platform.h"

namespace tolvi::metrics {

struct LiveState {
    std::int64_t pid = 0;
    platform::ProcessIdentity identity;  // tells this serve from a later process with its pid
    std::int64_t started_at = 0;         // Unix seconds
    std::string mode;                    // "coordinator" or "local"
    std::string model;
    std::uint16_t backend_port = 0;
    std::optional<std::uint16_t> metrics_port;
    std::int64_t connected_since = 0;  // Unix seconds; 0 when not connected (or local)
    std::uint64_t completed = 0;
    std::uint64_t errors = 0;
    std::uint64_t refused = 0;
    std::int64_t in_flight = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::string last_error;
    std::string paused_reason;     // empty while serving
    std::int64_t paused_since = 0;  // Unix seconds
};

Result<std::filesystem::path> live_state_path();  // ~/.tolvi/serve.json

// The counted part of the state, taken from what is counted now.
void take_counts(LiveState& state, const Node& n);

std::string to_json(const LiveState& state);
// Fails with what is wrong when the text is not a state this program wrote.
Result<LiveState> from_json(std::string_view text);

// Writes the state beside `path` and renames it into place.
Status write_live_state(const std::filesystem::path& path, std::string_view json);

// Removes the file if it is the state of process `pid`: another serve may have written it since.
void remove_live_state(const std::filesystem::path& path, std::int64_t pid);

// The state of the serve process the file names, or nothing when the file is missing, unreadable
// or names a process that is no longer running (a stale file); `problem` then says why, when
// there is something to say.
std::optional<LiveState> read_running(const std::filesystem::path& path, std::string* problem = nullptr);

}  // namespace tolvi::metrics
