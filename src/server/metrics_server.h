// The metrics port: Prometheus text on /metrics, liveness on /livez, readiness on /readyz. Only
// on the loopback address: it says how busy the node is, which is the operator's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "metrics/metrics.h"

namespace tolvi::server {

// How long the metrics port waits on a client, and how many it keeps. At the limit a newcomer is
// still taken: the connection that has waited longest for its next request is closed for it (or,
// when none is between requests, the one that has waited longest on its client), so no set of
// clients can keep the others out.
struct MetricsLimits {
    std::chrono::milliseconds idle{std::chrono::seconds(5)};      // for the first byte of a request
    std::chrono::milliseconds request{std::chrono::seconds(10)};  // for the rest of it, and the answer
    std::size_t max_connections = 16;
};

class MetricsServer {
public:
    // Binds 127.0.0.1:port at once, so a port that is taken is an error before anything starts.
    static Result<MetricsServer> bind(const boost::asio::any_io_executor& ex, std::uint16_t port, metrics::Info info,
                                      bool coordinator_mode, MetricsLimits limits = {});
    MetricsServer(MetricsServer&&) noexcept;
    MetricsServer& operator=(MetricsServer&&) noexcept;
    ~MetricsServer();

    std::uint16_t port() const;
    // Serves until cancelled (the caller's group ends) or the listener fails.
    boost::asio::awaitable<void> run();

    struct State;

private:
    explicit MetricsServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tolvi::server
