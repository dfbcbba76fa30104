/*
 * Turns the owner's conditions into a pause signal for the serving loop. Each round reads the
 * facts through run_blocking, logs changes in which of them are readable, and passes the resulting
 * pause reason through the hysteresis into `reason_` and `wanted_`. The loop form waits one
 * interval before its first round, so a caller that needs the state at startup awaits a single
 * round first. Waiters observe `wanted_` and do no reading themselves.
 */
#include "serving/pause.h"

#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "metrics/metrics.h"
#include "runtime/blocking.h"

namespace tolvi::serving {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"tolvi_provider::pause"};

struct Unknown {
    std::string fact;
    std::string error;
};

}  // namespace

PauseWatch::PauseWatch(const asio::any_io_executor& ex, Conditions conditions, std::chrono::milliseconds check_every,
                       std::chrono::milliseconds hold)
    : conditions_(std::move(conditions)), check_every_(check_every), hysteresis_(hold), wanted_(ex, false) {}

asio::awaitable<void> PauseWatch::check() {
    if (!conditions_.any()) co_return;
    // gcc12-coroutine: the capturing lambda is named before the co_await that runs it.
    auto read_round = [conditions = conditions_] {
        // Filled and returned inside the lambda, so `unknown_` and the log are touched only after
        // the await.
        std::vector<Unknown> unknown;
        auto facts = read_facts(conditions, [&](std::string_view fact, const Error& e) {
            unknown.push_back({std::string(fact), e.message()});
        });
        return std::make_pair(std::move(facts), std::move(unknown));
    };
    auto read = co_await runtime::run_blocking(std::move(read_round));
    // One warning when a fact becomes unknown, one line when it can be read again: a tool that
    // keeps failing does not fill the log.
    std::set<std::string, std::less<>> now_unknown;
    for (auto& u : read.second) {
        if (!unknown_.contains(u.fact)) {
            kLog.warn("Could not read the {} ({}); it counts as allowing the node to serve", u.fact, u.error);
        }
        now_unknown.insert(std::move(u.fact));
    }
    for (const auto& fact : unknown_) {
        if (!now_unknown.contains(fact)) kLog.info("The {} can be read again", fact);
    }
    // Replaced whole each round: a fact unreadable in rounds 1 to 3 and read in round 4 warns
    // once, in round 1, and logs its return in round 4.
    unknown_ = std::move(now_unknown);

    const auto& paused = hysteresis_.update(pause_reason(conditions_, read.first), Hysteresis::Clock::now());
    // The reason counts too: going from one pause reason to another leaves the flag true but still
    // passes on.
    if (paused.has_value() == wanted_.get() && paused.value_or("") == reason_) co_return;
    // Set before `wanted_`, so whoever that change wakes finds the matching reason.
    reason_ = paused.value_or("");
    // A pause already under way takes the newer reason at once.
    if (paused && metrics::node().paused.value() != 0) metrics::node().pause(reason_);
    wanted_.set(paused.has_value());
}

asio::awaitable<void> PauseWatch::run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!conditions_.any()) {
        // A deadline that is never reached keeps this pending, since returning would look like the
        // end of the watch.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    while (true) {
        // Counted from the end of the previous round, so rounds never overlap.
        timer.expires_after(check_every_);
        co_await timer.async_wait(asio::use_awaitable);
        co_await check();
    }
}

asio::awaitable<void> PauseWatch::until_paused() const {
    // The value is tested before any wait, so a pause already wanted returns at once.
    auto observer = wanted_.observe();
    while (!observer.get()) co_await observer.changed();
}

asio::awaitable<void> PauseWatch::until_allowed() const {
    auto observer = wanted_.observe();
    while (observer.get()) co_await observer.changed();
}

}  // namespace tolvi::serving
