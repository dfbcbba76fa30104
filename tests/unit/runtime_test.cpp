// The bounded queue and the watch value under a multi-threaded runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

// Waits for a job of `job_time` raced against a timer of `timer_time`; says which ended first. The
// job sets `done` when it ends.
asio::awaitable<std::size_t> race_job(std::shared_ptr<std::atomic<bool>> done, std::chrono::microseconds job_time,
                                      std::chrono::microseconds timer_time) {
    auto job = [done, job_time] {
        std::this_thread::sleep_for(job_time);
        done->store(true);
        return std::string(64, 'x');
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, timer_time);
    auto first = co_await (runtime::run_blocking(std::move(job)) || timer.async_wait(asio::use_awaitable));
    co_return first.index();
}

// A task cancelled by an `||` group while its job runs goes on at once; the job ends later on the
// pool, its result is dropped and nothing is thrown there (which would end the process).
TEST(Blocking, ACancelledTaskGoesOnAndTheLateResultIsDropped) {
    asio::io_context io;
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    auto raced = asio::co_spawn(asio::make_strand(io), race_job(done, 300ms, 20ms), asio::use_future);
    io.run();
    EXPECT_EQ(raced.get(), 1u);
    // run() returned only once the job had handed its (dropped) result back.
    EXPECT_TRUE(done->load());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    // Many races ended at every point of many short jobs: each task is answered exactly once.
    asio::io_context again;
    std::vector<std::future<std::size_t>> answers;
    for (int i = 0; i < 200; ++i) {
        answers.push_back(
            asio::co_spawn(asio::make_strand(again),
                           race_job(std::make_shared<std::atomic<bool>>(false), std::chrono::microseconds(50 * (i % 7)),
                                    std::chrono::microseconds(40 * (i % 11))),
                           asio::use_future));
    }
    again.run();
    for (auto& answer : answers) EXPECT_LE(answer.get(), 1u);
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
