// The commands that reach the network: doctor, earnings and install talk to the coordinator over
// HTTP, enroll fetches the enrollment profile, and serve keeps the WebSocket link (or the local API).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/serve_options.h"
#include "core/error.h"

namespace tolvi::commands {

// The whole download of the enrollment profile, a few kilobytes: a server that stops answering
// must not hold the operator at the prompt.
inline constexpr std::chrono::seconds kProfileDownloadLimit{30};

boost::asio::awaitable<Status> cmd_doctor(std::string coordinator);
boost::asio::awaitable<Status> cmd_earnings(std::string coordinator);
boost::asio::awaitable<Status> cmd_enroll(std::string profile_url);
boost::asio::awaitable<Status> cmd_install(std::string coordinator, std::string profile_url,
                                           std::optional<std::string> model);
// Runs the node with serve's options until it is stopped.
boost::asio::awaitable<Status> cmd_serve(ServeOptions options);

}  // namespace tolvi::commands
