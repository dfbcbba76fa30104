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
#include "runtime/blocking.h"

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
        Unanswered,    // /health did not answer 2xx: restarted only after kFailedChecksToRestart in a row
        Failed,        // to be restarted, for `failure`
        ShuttingDown,  // the manager is stopping: the monitor ends
    };
    Verdict verdict = Verdict::Unknown;
    std::string failure;
};

// Whether the server answering on the backend port is ours (see BackendManager::own_server).
asio::awaitable<Status> answered_by_own(Guarded& shared) {
    auto guard = co_await shared.mutex.lock();
    const Backend& backend = *shared.backend;
    if (shared.backend->exited() || !backend.running()) co_return fail(port_in_use_message(backend.port()));
    // Without the system's tables the process being alive is what there is to go by.
    auto holds = [&backend] { return backend.holds_port(); };
    const std::optional<bool> held = co_await runtime::run_blocking(holds);
    if (held == false) co_return fail(port_in_use_message(backend.port()));
    co_return Status{};
}

// A server busy with long answers may miss a /health deadline, or answer it late, without being
// dead: it is restarted when its process ends, or when this many checks in a row go unanswered
// (at the 5 s interval and 5 s probe limit, about 25 s without one answer).
constexpr int kFailedChecksToRestart = 3;

// Has the server exited, does it answer /health, and, when it was restarted at `loading_since`,
// has it answered a first request within the load timeout. The lock is held only to look at the
// process: /health and the first request are asked outside it, so a server slow to answer holds
// up neither the shutdown nor anyone else.
asio::awaitable<Finding> check_once(Guarded& shared, std::optional<Clock::time_point> loading_since,
                                    std::chrono::milliseconds load_timeout, runtime::WatchObserver& shutdown) {
    using Verdict = Finding::Verdict;
    const auto name = shared.backend->name();
    std::string url, model;
    {
        auto guard = co_await shared.mutex.lock();
        if (shutdown.get()) co_return Finding{Verdict::ShuttingDown, {}};
        if (auto ended = shared.backend->exited()) {
            co_return Finding{Verdict::Failed, fmt::format("Backend {} exited: {}", name, ended->describe())};
        }
        // A restart that could not start the server: whatever answers on the port is not ours.
        if (!shared.backend->running()) {
            co_return Finding{Verdict::Failed, fmt::format("Backend {} health check failed", name)};
        }
        url = shared.backend->base_url();
        model = shared.backend->model();
    }
    auto answered = co_await (check_health(url) || shutdown.changed());
    if (answered.index() == 1) co_return Finding{Verdict::ShuttingDown, {}};
    bool healthy = false;
    std::string failure;
    if (std::get<0>(answered)) {
        if (!loading_since) co_return Finding{Verdict::Healthy, {}};
        // A restarted server that answers /health is asked for its first completion.
        auto warmed = co_await (warm_up(url, model, *loading_since + load_timeout) || shutdown.changed());
        if (warmed.index() == 1) co_return Finding{Verdict::ShuttingDown, {}};
        const WarmUp& result = std::get<0>(warmed);
        if (result.outcome == WarmUp::Outcome::Ready) {
            // The answer may have come from another program's server, on the port the new one
            // could not bind.
            auto own = co_await answered_by_own(shared);
            if (own) {
                healthy = true;
            } else {
                failure = fmt::format("Backend {} is not the server answering after the restart: {}", name,
                                      own.error().message());
            }
        }
        if (result.outcome == WarmUp::Outcome::Failed) {
            failure = fmt::format("Backend {} failed its first request after the restart: {}", name, result.detail);
        }
    } else if (!can_open_a_socket()) {
        kLog.warn("Backend {} health check could not be made: out of file descriptors", name);
        co_return Finding{Verdict::Unknown, {}};
    }
    if (healthy) co_return Finding{Verdict::Healthy, {}};
    if (!failure.empty()) co_return Finding{Verdict::Failed, std::move(failure)};
    if (!loading_since) co_return Finding{Verdict::Unanswered, fmt::format("Backend {} health check failed", name)};
    if (Clock::now() - *loading_since < load_timeout) co_return Finding{Verdict::Loading, {}};
    co_return Finding{Verdict::Failed,
                      fmt::format("Backend {} did not load within {}s", name,
                                  std::chrono::duration_cast<std::chrono::seconds>(load_timeout).count())};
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

asio::awaitable<Status> BackendManager::own_server() { co_return co_await answered_by_own(*shared_); }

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
    int unanswered = 0;  // health checks in a row that went unanswered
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
            unanswered = 0;
            if (loading_since) {
                // Only a new server that answered as our own is a restart that worked.
                kLog.info("Backend {} restarted successfully", shared->backend->name());
                loading_since.reset();
                backoff.reset();  // the restart worked: the next failure starts afresh
            }
            continue;
        }
        metrics::node().backend_up.set(0);
        if (found.verdict == Verdict::Loading) continue;
        if (found.verdict == Verdict::Unanswered && ++unanswered < kFailedChecksToRestart) {
            kLog.warn("Backend {} failed a health check ({} of {} in a row before a restart)", shared->backend->name(),
                      unanswered, kFailedChecksToRestart);
            continue;
        }
        unanswered = 0;
        kLog.warn("{}", found.failure);
        const Restart restarted = co_await restart(*shared, timer, backoff.next(), shutdown);
        if (restarted == Restart::ShuttingDown) break;
        // A server that did not start fails the next check, and the next restart waits longer.
        loading_since = restarted == Restart::Started ? std::optional(Clock::now()) : std::nullopt;
    }
    kLog.info("Backend health monitor shutting down");
}

}  // namespace tolvi::backend
