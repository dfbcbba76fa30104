// The bounded queue and the watch value under a multi-threaded runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/backoff.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

using namespace tolvi;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using IntQueue = runtime::Queue<int>;

namespace {

// Runs `task` on a runtime with several threads and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // On a strand, as the node runs its tasks (see main.cpp); the other threads still run what
    // the task posts elsewhere.
    auto future = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    const auto result = future.get();
    io.stop();
    for (auto& t : threads) t.join();
    return result;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Queue, ManySendersInOrderPerSenderAndClosedOnlyWhenDrained) {
    asio::io_context io;
    auto [tx, rx] = IntQueue::make(io.get_executor(), 4);
    const auto got = run(io,
                         [&, tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
                             auto ex = co_await asio::this_coro::executor;
                             // Three producers of 100 items each, far more than the capacity: senders must wait.
                             for (int p = 0; p < 3; ++p) {
                                 asio::co_spawn(
                                     ex,
                                     [s = tx, p]() mutable -> asio::awaitable<void> {
                                         for (int i = 0; i < 100; ++i) co_await s.send(p * 1000 + i);
                                     },
                                     asio::detached);
                             }
                             tx.reset();
                             std::vector<int> seen;
                             while (auto v = co_await rx.receive()) {
                                 seen.push_back(*v);
                             }
                             co_return seen;
                         }());
    ASSERT_EQ(got.size(), 300u);
    int last[3] = {-1, -1, -1};
    for (int v : got) {
        const int p = v / 1000;
        EXPECT_GT(v % 1000, last[p]);
        last[p] = v % 1000;
    }
}

TEST(Queue, ItemsQueuedBeforeTheLastSenderLeftAreStillDelivered) {
    asio::io_context io;
    auto [tx, rx] = IntQueue::make(io.get_executor(), 8);
    const auto got = run(io,
                         [&, tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
                             co_await tx.send(1);
                             co_await tx.send(2);
                             tx.reset();
                             std::vector<int> seen;
                             while (auto v = co_await rx.receive()) {
                                 seen.push_back(*v);
                             }
                             EXPECT_TRUE(rx.try_receive().closed);
                             co_return seen;
                         }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Queue, ReadinessRaceLosesNothingAndGoneReceiverFailsSends) {
    asio::io_context io;
    auto [tx, rx] = IntQueue::make(io.get_executor(), 1);
    const bool ok = run(io, [&, tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
        // Waiting for readiness against a timer that wins: nothing was taken.
        auto r = co_await (rx.ready() || sleep_for(20ms));
        EXPECT_EQ(r.index(), 1u);
        co_await tx.send(7);
        auto r2 = co_await (rx.ready() || sleep_for(2s));
        EXPECT_EQ(r2.index(), 0u);
        auto item = rx.try_receive();
        EXPECT_EQ(item.item, 7);

        // A full queue makes the sender wait until the receiver goes away; then it fails.
        co_await tx.send(8);
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> result{-1};
        asio::co_spawn(
            ex, [s = tx, &result]() mutable -> asio::awaitable<void> { result = (co_await s.send(9)) ? 1 : 0; },
            asio::detached);
        co_await sleep_for(50ms);
        EXPECT_EQ(result.load(), -1);
        {
            auto gone = std::move(rx);
        }
        for (int i = 0; i < 100 && result.load() == -1; ++i) co_await sleep_for(10ms);
        co_return result.load() == 0;
    }());
    EXPECT_TRUE(ok);
}

TEST(Watch, ObserversSeeChangesAndTheOwnerLeaving) {
    asio::io_context io;
    auto watch = std::make_unique<runtime::Watch>(io.get_executor(), false);
    auto observer = watch->observe();
    const bool ok = run(io, [&]() -> asio::awaitable<bool> {
        EXPECT_FALSE(observer.get());
        EXPECT_FALSE(observer.has_changed());
        auto r = co_await (observer.changed() || sleep_for(20ms));
        EXPECT_EQ(r.index(), 1u);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await sleep_for(20ms);
                watch->set(true);
            },
            asio::detached);
        co_await observer.changed();
        EXPECT_TRUE(observer.get());
        EXPECT_FALSE(observer.has_changed());
        watch.reset();  // the owner leaving is a change too
        auto r2 = co_await (observer.changed() || sleep_for(2s));
        co_return r2.index() == 0;
    }());
    EXPECT_TRUE(ok);
}

TEST(AsyncMutex, CancelledWaitersNeitherKeepNorLoseTheLock) {
    asio::io_context io;
    runtime::AsyncMutex mutex(io.get_executor());
    const bool ok = run(io, [&]() -> asio::awaitable<bool> {
        bool fine = true;
        {
            auto held = co_await mutex.lock();
            // Two waiters give up while the lock is held: the queue must forget them.
            for (int i = 0; i < 2; ++i) {
                auto r = co_await (mutex.lock() || sleep_for(10ms));
                fine = fine && r.index() == 1;
            }
        }
        // Released with nobody waiting: the next lock is immediate, not handed to a gone waiter.
        auto again = co_await (mutex.lock() || sleep_for(2s));
        fine = fine && again.index() == 0;
        co_return fine;
    }());
    EXPECT_TRUE(ok);
}

TEST(Blocking, RunsOffTheCallingThreadAndResumesOnIt) {
    asio::io_context io;
    auto ok = asio::co_spawn(
        io,
        []() -> asio::awaitable<bool> {
            const auto caller = std::this_thread::get_id();
            const auto worker = co_await runtime::run_blocking([] { return std::this_thread::get_id(); });
            co_return (worker != caller && std::this_thread::get_id() == caller);
        }(),
        asio::use_future);
    // Not stopped early: run() returns once the pool thread has let go of the runtime's executor,
    // which it still holds for a moment after the awaiting task resumed.
    io.run();
    EXPECT_TRUE(ok.get());
}

// The waits between tries: doubling from 1 s, held at 60 s; reset starts again from 1 s.
TEST(Backoff, DoublesToAMinuteAndStartsAgainOnReset) {
    tolvi::Backoff backoff;
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(backoff.next().count()));
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 1);
    EXPECT_EQ(backoff.next().count(), 2);
}
