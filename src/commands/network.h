// The operator commands that talk to the coordinator over HTTP.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tolvi::commands {

boost::asio::awaitable<Status> cmd_doctor(std::string coordinator);
boost::asio::awaitable<Status> cmd_earnings(std::string coordinator);
boost::asio::awaitable<Status> cmd_enroll(std::string profile_url);

}  // namespace tolvi::commands
