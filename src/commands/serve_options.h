// What serve is asked to do: one field per serve option, its default the command line's. The
// command line binds each option to its field (add_serve in cli.cpp) and cmd_serve reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "defaults.h"
#include "serving/courtesy.h"

namespace tolvi::commands {

struct ServeOptions {
    bool local = false;
    std::string coordinator = defaults::kServeCoordinator;
    std::uint16_t port = defaults::kApiPort;
    std::optional<std::string> model;
    std::optional<std::uint16_t> backend_port;
    std::chrono::seconds load_timeout{defaults::kLoadTimeoutSecs};
    std::chrono::seconds drain_timeout{defaults::kDrainTimeoutSecs};
    std::chrono::seconds stall_timeout{defaults::kStallTimeoutSecs};
    std::chrono::seconds ping_after{defaults::kPingAfterSecs};
    std::chrono::seconds dead_link_after{defaults::kDeadLinkAfterSecs};
    // Prometheus metrics and readiness on 127.0.0.1 at this port.
    std::optional<std::uint16_t> metrics_port;
    // The local API's bind address and the key its /v1/ routes want.
    std::string host = defaults::kApiHost;
    std::optional<std::string> api_key_file;
    // When the owner wants the node to pause, how long every condition must allow serving again
    // before it resumes, and how often the conditions are checked.
    serving::Conditions conditions;
    std::chrono::seconds resume_after{defaults::kResumeAfterSecs};
    std::chrono::seconds check_every{defaults::kConditionCheckSecs};
};

// What serve refuses before anything starts: the options themselves, and the API key file they
// name (it must exist, be the owner's alone and hold a key). Gives the local API's key, when there
// is one. `service install` asks the same, so that the agent it writes does not fail at every start.
Result<std::optional<std::string>> check_serve_options(const ServeOptions& options);

}  // namespace tolvi::commands
