// Owns the backend for the serve command: starts it, watches it with a health monitor that
// restarts it with a growing delay, and stops both at the end. A server is restarted when it
// exits, or when it was healthy and then fails three checks in a row; a restarted server gets the
// load timeout to become ready (a healthy /health and an answer to a first request, from our own
// server, see warm_up) before it counts as unhealthy, and the delay goes back to 1 s only once it
// has.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "defaults.h"
#include "runtime/mutex.h"
#include "runtime/watch.h"

namespace tolvi::backend {

struct Guarded {
    Guarded(const boost::asio::any_io_executor& ex, std::unique_ptr<Backend> b) : mutex(ex), backend(std::move(b)) {}
    runtime::AsyncMutex mutex;
    std::unique_ptr<Backend> backend;
};

class BackendManager {
public:
    BackendManager(const boost::asio::any_io_executor& ex, std::unique_ptr<Backend> backend,
                   std::chrono::milliseconds health_interval,
                   std::chrono::milliseconds load_timeout = std::chrono::seconds(defaults::kLoadTimeoutSecs));

    // Starts the backend and, unless told to wait, its health monitor; again after a stop too.
    boost::asio::awaitable<Status> start(bool with_monitor = true);
    // Starts the health monitor after a start without it (once the server is ready).
    void start_monitor();
    boost::asio::awaitable<Status> stop();
    boost::asio::awaitable<std::string> base_url();
    // Whether what answers on the backend port is the server this manager started: an error naming
    // the port, as a port taken at start is named, when that server has ended, or another
    // program's holds the listening socket.
    boost::asio::awaitable<Status> own_server();
    // Exit status of a server process that ended on its own.
    boost::asio::awaitable<std::optional<platform::ExitStatus>> exited();
    std::string_view name() const { return shared_->backend->name(); }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<Guarded> shared_;
    std::chrono::milliseconds health_interval_;
    std::chrono::milliseconds load_timeout_;
    runtime::Watch shutdown_;
};

// The health monitor loop (started by BackendManager::start).
boost::asio::awaitable<void> health_monitor(std::shared_ptr<Guarded> shared, std::chrono::milliseconds interval,
                                            std::chrono::milliseconds load_timeout, runtime::WatchObserver shutdown);

}  // namespace tolvi::backend
