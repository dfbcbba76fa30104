// The commands that reach the network: doctor, earnings and install talk to the coordinator over
// HTTP, enroll fetches the enrollment profile, and serve keeps the WebSocket link (or the local API).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "defaults.h"
#include "serving/courtesy.h"

namespace tolvi::commands {

// The whole download of the enrollment profile, a few kilobytes: a server that stops answering
// must not hold the operator at the prompt.
inline constexpr std::chrono::seconds kProfileDownloadLimit{30};
// The profile's file in the temporary folder, where the system opens it from.
inline constexpr std::string_view kProfileFileName = "Tolvi-Enroll.mobileconfig";

// The enrollment profile from `url`, written to kProfileFileName in the temporary folder. A server
// that answers with an error status is no error here: `refused` holds that status ("404 Not
// Found") and nothing is written.
struct ProfileDownload {
    std::filesystem::path file;
    std::optional<std::string> refused;
};
boost::asio::awaitable<Result<ProfileDownload>> download_profile(std::string url);

boost::asio::awaitable<Status> cmd_doctor(std::string coordinator);
boost::asio::awaitable<Status> cmd_earnings(std::string coordinator);
boost::asio::awaitable<Status> cmd_enroll(std::string profile_url);
boost::asio::awaitable<Status> cmd_install(std::string coordinator, std::string profile_url,
                                           std::optional<std::string> model);
// What serve is asked to do; the defaults are the command line's.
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

boost::asio::awaitable<Status> cmd_serve(ServeOptions options);

}  // namespace tolvi::commands
