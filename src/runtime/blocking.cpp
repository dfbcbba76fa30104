/*
 * Builds one pool on first use and publishes its address, so shutdown can join it without creating
 * it.
 */
#include "runtime/blocking.h"

#include <atomic>

namespace tolvi::runtime {
namespace {

std::atomic<boost::asio::thread_pool*> created{nullptr};

}  // namespace

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(4);
    created.store(&pool, std::memory_order_release);
    return pool;
}

void finish_blocking_jobs() {
    if (auto* pool = created.load(std::memory_order_acquire)) {
        // Waits for queued jobs too; the pool runs nothing posted afterwards.
        pool->join();
    }
}

}  // namespace tolvi::runtime
