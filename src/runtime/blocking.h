// Runs blocking work (child processes, file reads) on a small pool of its own, so the runtime's
// worker threads stay free; the awaiting task resumes on its own executor.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvi::runtime {

boost::asio::thread_pool& blocking_pool();

// Before the runtime is destroyed: waits for every job on the pool, since each holds the runtime's
// executor to hand its result back. Nothing when no job ever ran.
void finish_blocking_jobs();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> invoke_on_pool(std::shared_ptr<F> f) {
    co_return (*f)();
}

// gcc12-coroutine: a lambda that captures must be named before the co_await that passes it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    auto shared = std::make_shared<F>(std::move(f));
    co_return co_await boost::asio::co_spawn(blocking_pool(), invoke_on_pool<F>(std::move(shared)),
                                             boost::asio::use_awaitable);
}

}  // namespace tolvi::runtime
