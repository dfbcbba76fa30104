// An asynchronous mutex whose waiters get the lock in arrival order; it may be held across
// suspension points (the backend manager holds it for whole start/stop operations). Waiting is
// safe to cancel: a cancelled waiter leaves the queue, or passes the lock on if it was handed
// over in the meantime.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "runtime/queue.h"

namespace tolvi::runtime {

class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock() {
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard l(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            bell = std::make_shared<Doorbell>(ex_);
            waiters_.push_back(bell);
        }
        // Ownership is handed over directly by unlock(), so no later arrival can jump the queue.
        try {
            co_await bell->wait();
        } catch (...) {
            abandon(bell);
            throw;
        }
        co_return Guard(this);
    }

private:
    // A waiter that stopped waiting: out of the queue, or, when unlock() already chose it, the
    // lock goes to the next in line.
    void abandon(const std::shared_ptr<Doorbell>& bell) {
        {
            std::lock_guard l(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (*it == bell) {
                    waiters_.erase(it);
                    return;
                }
            }
        }
        unlock();
    }

    void unlock() {
        std::shared_ptr<Doorbell> next;
        {
            std::lock_guard l(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->ring();
    }

    boost::asio::any_io_executor ex_;
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Doorbell>> waiters_;
};

}  // namespace tolvi::runtime
