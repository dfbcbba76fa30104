#include "backend/manager.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/backoff.h"
#include "core/log.h"
#include "metrics/metrics.h"
#include "platform/fd.h"

namespace tolvi::backend {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr log::Target kLog{"tolvi_provider::backend"};

// False when this process cannot open one more socket (its descriptor limit, or the system's, is
// reached): a health check that failed then says nothing about the server.
bool can_open_a_socket() {
    const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd) return true;
    return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
}

using Clock = std::chrono::steady_clock;

// What one health check found.
struct Finding {
    enum class Verdict {
        Healthy,
        Loading,       // a restarted server, still within its load timeout
        Unknown,       // the check could not be made
        Failed,        // to be restarted, for `failure`
        ShuttingDown,  // the manager is stopping: the monitor ends
    };
    Verdict verdict = Verdict::Unknown;
    std::string failure;
};

// Has the server exited, does it answer /health, and, when it was restarted at `loading_since`,
// has it answered a first request within the load timeout.
asio::awaitable<Finding> check_once(Guarded& shared, std::optional<Clock::time_point> loading_since,
                                    std::chrono::milliseconds load_timeout, runtime::WatchObserver& shutdown) {
    using Verdict = Finding::Verdict;
    bool healthy = false;
    std::string failure;
    // A restarted server that answers /health is asked for its first completion outside the
    // lock, so a model still loading holds up neither the shutdown nor anyone else.
    std::optional<std::pair<std::string, std::string>> warm;  // base URL and model
    const auto name = shared.backend->name();
    {
        auto guard = co_await shared.mutex.lock();
        if (auto ended = shared.backend->exited()) {
            failure = fmt::format("Backend {} exited: {}", name, ended->describe());
        } else if (co_await shared.backend->health()) {
            if (loading_since) {
                warm.emplace(shared.backend->base_url(), shared.backend->model());
            } else {
                healthy = true;
            }
        } else if (!can_open_a_socket()) {
            kLog.warn("Backend {} health check could not be made: out of file descriptors", name);
            co_return Finding{Verdict::Unknown, {}};
        }
    }
    if (warm) {
        auto warmed = co_await (warm_up(warm->first, warm->second, *loading_since + load_timeout) ||
                                shutdown.changed());
        if (warmed.index() == 1) co_return Finding{Verdict::ShuttingDown, {}};
        const WarmUp& result = std::get<0>(warmed);
        if (result.outcome == WarmUp::Outcome::Ready) healthy = true;
        if (result.outcome == WarmUp::Outcome::Failed) {
            failure = fmt::format("Backend {} failed its first request after the restart: {}", name, result.detail);
        }
    }
    if (healthy) co_return Finding{Verdict::Healthy, {}};
    if (failure.empty()) {
        if (loading_since && Clock::now() - *loading_since < load_timeout) co_return Finding{Verdict::Loading, {}};
        failure = loading_since ? fmt::format("Backend {} did not load within {}s", name,
                                              std::chrono::duration_cast<std::chrono::seconds>(load_timeout).count())
                                : fmt::format("Backend {} health check failed", name);
    }
    co_return Finding{Verdict::Failed, std::move(failure)};
}

enum class Restart { Started, Failed, ShuttingDown };

// Waits `delay`, then stops the server and starts it again. Shutdown ends the wait at once: a
// restart after the manager stopped the backend would leave a server running that nobody stops.
asio::awaitable<Restart> restart(Guarded& shared, asio::steady_timer& timer, std::chrono::seconds delay,
                                 runtime::WatchObserver& shutdown) {
    kLog.info("Restarting backend in {}s", delay.count());
    timer.expires_after(delay);
    auto waited = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
    auto guard = co_await shared.mutex.lock();
    if (waited.index() == 0 || shutdown.get()) co_return Restart::ShuttingDown;
    metrics::node().backend_restarts.add();
    if (auto stopped = co_await shared.backend->stop(); !stopped) {
        kLog.warn("Error stopping unhealthy backend: {}", stopped.error().message());
    }
    if (auto started = co_await shared.backend->start(); !started) {
        kLog.error("Failed to restart backend: {}", started.error().message());
        co_return Restart::Failed;
    }
    kLog.info("Backend {} restarted successfully", shared.backend->name());
    co_return Restart::Started;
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
    // Started again after a stop (a pause): the monitor that comes next watches afresh.
    if (shutdown_.get()) shutdown_.set(false);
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
    using Verdict = Finding::Verdict;
    Backoff backoff;
    // The monitor starts once the server is ready; after a restart, the new process is loading
    // until it answers a first request, and only the load timeout makes it unhealthy then.
    std::optional<Clock::time_point> loading_since;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // The interval is measured afresh each time, after the previous check and restart.
        timer.expires_after(interval);
        auto woke = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 0) break;
        const Finding found = co_await check_once(*shared, loading_since, load_timeout, shutdown);
        if (found.verdict == Verdict::ShuttingDown) break;
        if (found.verdict == Verdict::Unknown) continue;
        if (found.verdict == Verdict::Healthy) {
            metrics::node().backend_up.set(1);
            if (loading_since) {
                loading_since.reset();
                backoff.reset();  // the restart worked: the next failure starts afresh
            }
            continue;
        }
        metrics::node().backend_up.set(0);
        if (found.verdict == Verdict::Loading) continue;
        kLog.warn("{}", found.failure);
        const Restart restarted = co_await restart(*shared, timer, backoff.next(), shutdown);
        if (restarted == Restart::ShuttingDown) break;
        // A server that did not start fails the next check, and the next restart waits longer.
        loading_since = restarted == Restart::Started ? std::optional(Clock::now()) : std::nullopt;
    }
    kLog.info("Backend health monitor shutting down");
}

}  // namespace tolvi::backend
