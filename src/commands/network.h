// The operator commands that talk to the coordinator over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tolvi::commands {

boost::asio::awaitable<Status> cmd_doctor(std::string coordinator);
boost::asio::awaitable<Status> cmd_earnings(std::string coordinator);
boost::asio::awaitable<Status> cmd_enroll(std::string profile_url);
boost::asio::awaitable<Status> cmd_install(std::string coordinator, std::string profile_url,
                                           std::optional<std::string> model);
boost::asio::awaitable<Status> cmd_serve(bool local, std::string coordinator, std::uint16_t port,
                                         std::optional<std::string> model, std::optional<std::uint16_t> backend_port,
                                         std::chrono::seconds load_timeout);

}  // namespace tolvi::commands
