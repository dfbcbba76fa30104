#include "backend/manager.h"

#include <cerrno>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "metrics/metrics.h"

namespace tolvi::backend {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr log::Target kLog{"tolvi_provider::backend"};

// False when this process cannot open one more socket (its descriptor limit, or the system's, is
// reached): a health check that failed then says nothing about the server.
bool can_open_a_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
}

}  // namespace

BackendManager::BackendManager(const asio::any_io_executor& ex, std::unique_ptr<Backend> backend,
                               std::chrono::milliseconds health_interval, std::chrono::milliseconds load_timeout)
    : ex_(ex),
      shared_(std::make_shared<Guarded>(ex, std::move(backend))),
      health_interval_(health_interval),
      load_timeout_(load_timeout),
      shutdown_(ex, false) {}

asio::awaitable<Status> BackendManager::start(bool with_monitor) {
    {
        auto guard = co_await shared_->mutex.lock();
        auto started = co_await shared_->backend->start();
        if (!started) co_return started;
    }
    if (with_monitor) start_monitor();
    co_return Status{};
}

void BackendManager::start_monitor() {
    asio::co_spawn(ex_, health_monitor(shared_, health_interval_, load_timeout_, shutdown_.observe()), asio::detached);
}

asio::awaitable<Status> BackendManager::stop() {
    shutdown_.set(true);
    auto guard = co_await shared_->mutex.lock();
    co_return co_await shared_->backend->stop();
}

asio::awaitable<std::string> BackendManager::base_url() {
    auto guard = co_await shared_->mutex.lock();
    co_return shared_->backend->base_url();
}

asio::awaitable<std::optional<platform::ExitStatus>> BackendManager::exited() {
    auto guard = co_await shared_->mutex.lock();
    co_return shared_->backend->exited();
}

asio::awaitable<void> health_monitor(std::shared_ptr<Guarded> shared, std::chrono::milliseconds interval,
                                     std::chrono::milliseconds load_timeout, runtime::WatchObserver shutdown) {
    using std::chrono::seconds;
    using Clock = std::chrono::steady_clock;
    seconds backoff(1);
    const seconds max_backoff(60);
    // The monitor starts once the server has answered healthy; after a restart, the new process is
    // loading until it answers, and only the load timeout makes it unhealthy then.
    std::optional<Clock::time_point> loading_since;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // The interval is measured afresh each time, after the previous check and restart.
        timer.expires_after(interval);
        auto woke = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 0) {
            kLog.info("Backend health monitor shutting down");
            co_return;
        }
        {
            auto guard = co_await shared->mutex.lock();
            if (auto ended = shared->backend->exited()) {
                metrics::node().backend_up.set(0);
                kLog.warn("Backend {} exited: {}", shared->backend->name(), ended->describe());
            } else {
                const bool healthy = co_await shared->backend->health();
                if (healthy) {
                    metrics::node().backend_up.set(1);
                    if (loading_since) {
                        loading_since.reset();
                        backoff = seconds(1);  // the restart worked: the next failure starts afresh
                    }
                    continue;
                }
                if (!can_open_a_socket()) {
                    kLog.warn("Backend {} health check could not be made: out of file descriptors",
                              shared->backend->name());
                    continue;
                }
                metrics::node().backend_up.set(0);
                if (loading_since && Clock::now() - *loading_since < load_timeout) continue;
                if (loading_since) {
                    kLog.warn("Backend {} did not load within {}s", shared->backend->name(),
                              std::chrono::duration_cast<seconds>(load_timeout).count());
                } else {
                    kLog.warn("Backend {} health check failed", shared->backend->name());
                }
            }
        }
        const auto delay = backoff;
        backoff = std::min(backoff * 2, max_backoff);
        kLog.info("Restarting backend in {}s", delay.count());
        // Shutdown ends the wait at once: a restart after the manager stopped the backend would
        // leave a server running that nobody stops.
        timer.expires_after(delay);
        auto waited = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
        auto guard = co_await shared->mutex.lock();
        if (waited.index() == 0 || shutdown.get()) {
            kLog.info("Backend health monitor shutting down");
            co_return;
        }
        metrics::node().backend_restarts.add();
        if (auto stopped = co_await shared->backend->stop(); !stopped) {
            kLog.warn("Error stopping unhealthy backend: {}", stopped.error().message());
        }
        if (auto started = co_await shared->backend->start(); !started) {
            // Nothing runs: the next check fails and the next restart waits longer.
            kLog.error("Failed to restart backend: {}", started.error().message());
            loading_since.reset();
        } else {
            kLog.info("Backend {} restarted successfully", shared->backend->name());
            loading_since = Clock::now();
        }
    }
}

}  // namespace tolvi::backend
