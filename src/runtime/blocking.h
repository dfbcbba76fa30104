// Runs blocking work (child processes, file reads) on a small pool of its own, so the runtime's
// worker threads stay free; the awaiting task resumes on its own executor.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tolvi::runtime {

boost::asio::thread_pool& blocking_pool();

// Before the runtime is destroyed: waits for every job on the pool, since each holds the runtime's
// executor to hand its result back. Nothing when no job ever ran.
void finish_blocking_jobs();

namespace detail {

// One job on the pool and the task waiting for it. The task is answered once: by the job's result,
// or at once when it is cancelled (an `||` group, a shutdown); a result that comes after a
// cancellation is dropped. Both answers run on the task's own executor, so they never race, and
// nothing is ever thrown on a pool thread.
template <class R, class Handler>
struct BlockingJob {
    explicit BlockingJob(Handler h) : handler(std::move(h)) {}
    std::optional<Handler> handler;  // present until the task is answered

    static void answer(const std::shared_ptr<BlockingJob>& job, std::exception_ptr error, std::optional<R> value) {
        if (!job->handler) return;
        Handler h = std::move(*job->handler);
        job->handler.reset();
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(error), std::move(value));
    }
};

template <class R, class Handler, class F>
void start_blocking_job(Handler handler, F work) {
    namespace asio = boost::asio;
    using Job = BlockingJob<R, Handler>;
    auto job = std::make_shared<Job>(std::move(handler));
    auto ex = asio::get_associated_executor(*job->handler);
    auto slot = asio::get_associated_cancellation_slot(*job->handler);
    if (slot.is_connected()) {
        slot.assign([job, ex](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // Posted, never run here: answering clears this slot, which holds the function
            // running now.
            asio::post(ex, [job] {
                Job::answer(job, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                            std::nullopt);
            });
        });
    }
    // The work guard keeps the task's runtime from running out of work while the job runs.
    asio::post(blocking_pool(), [job, work = std::move(work), guard = asio::make_work_guard(ex)]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(guard.get_executor(), [job, error, value = std::move(value)]() mutable {
            Job::answer(job, std::move(error), std::move(value));
        });
    });
}

}  // namespace detail

// The result of `f()`, run on the blocking pool. A task cancelled while `f` runs is answered at
// once with operation_aborted; `f` still runs to its end and what it returns is dropped.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "run_blocking wants work that returns a value");
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, F work) { detail::start_blocking_job<R>(std::move(handler), std::move(work)); },
        boost::asio::use_awaitable, std::move(f));
    co_return std::move(*result);
}

}  // namespace tolvi::runtime
