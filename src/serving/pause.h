// The owner's conditions, watched while serve runs: every few seconds the facts are read and
// weighed, and `wanted` says whether the node should be paused now and why. Pausing is at once;
// resuming waits until every condition has allowed for the hold time (see Hysteresis). The
// serving loop acts on it; this only watches.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/watch.h"
#include "serving/courtesy.h"

namespace tolvi::serving {

class PauseWatch {
public:
    PauseWatch(const boost::asio::any_io_executor& ex, Conditions conditions, std::chrono::milliseconds check_every,
               std::chrono::milliseconds hold);

    // One round: read the facts, weigh them, update `wanted`. The first round decides whether
    // serve starts paused.
    boost::asio::awaitable<void> check();
    // A round every check interval; never ends by itself (nor at all when no condition is set).
    boost::asio::awaitable<void> run();

    bool wanted() const { return wanted_.get(); }
    const std::string& reason() const { return reason_; }  // while wanted
    // Until the conditions want a pause, and until they allow serving again.
    boost::asio::awaitable<void> until_paused() const;
    boost::asio::awaitable<void> until_allowed() const;

private:
    Conditions conditions_;
    std::chrono::milliseconds check_every_;
    Hysteresis hysteresis_;
    runtime::Watch wanted_;
    std::string reason_;
    std::set<std::string, std::less<>> unknown_;  // facts that could not be read last round
};

}  // namespace tolvi::serving
