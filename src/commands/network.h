// The commands that reach the network: doctor, earnings and install talk to the coordinator over
// HTTP, enroll fetches the enrollment profile, and serve keeps the WebSocket link (or the local API).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/serve_options.h"
#include "core/error.h"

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
// Runs the node with serve's options until it is stopped.
boost::asio::awaitable<Status> cmd_serve(ServeOptions options);

}  // namespace tolvi::commands
