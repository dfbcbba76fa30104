// The metrics port: Prometheus text on /metrics, liveness on /livez, readiness on /readyz. Only
// on the loopback address: it says how busy the node is, which is the operator's business.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "metrics/metrics.h"

namespace tolvi::server {

class MetricsServer {
public:
    // Binds 127.0.0.1:port at once, so a port that is taken is an error before anything starts.
    static Result<MetricsServer> bind(const boost::asio::any_io_executor& ex, std::uint16_t port, metrics::Info info,
                                      bool coordinator_mode);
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
