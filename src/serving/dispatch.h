// A coordinator's events on their way to the proxy: each inference request runs as a task of its
// own, counted while it runs, so a pause or a shutdown can let them finish before the link closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "coordinator/coordinator.h"
#include "proxy/relay.h"
#include "runtime/watch.h"

namespace tolvi::serving {

// The requests in flight: how many run, whether new ones are still taken (while `refusal` is set
// each new one gets it as a 503), and a watch that changes whenever the last one ends. Lives on
// the command's strand.
struct InFlight {
    explicit InFlight(const boost::asio::any_io_executor& ex) : idle(ex, true) {}
    std::size_t running = 0;
    std::optional<std::string> refusal;
    runtime::Watch idle;
};

// Takes the client's events in order until the client has ended; each inference request runs as
// a task of its own, so requests run side by side.
boost::asio::awaitable<void> dispatch_events(coordinator::EventReceiver events, coordinator::OutboundSender outbound,
                                             proxy::Target target, std::shared_ptr<InFlight> in_flight);

// How a wait for the requests in flight ended.
enum class DrainEnd { Done, TimedOut, Interrupted };

// Waits until no request is in flight, at most `limit`; a signal ends the wait at once.
boost::asio::awaitable<DrainEnd> wait_for_in_flight(InFlight& in_flight, boost::asio::signal_set& signals,
                                                    std::chrono::seconds limit);

}  // namespace tolvi::serving
