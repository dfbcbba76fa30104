// A watched boolean (the shutdown signal): one owner sets it, observers read it and wait for the
// next change. The owner going away counts as a change.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/queue.h"

namespace tolvi::runtime {

class WatchObserver;

class Watch {
    friend class WatchObserver;
    struct State {
        std::mutex mutex;
        bool value = false;
        std::uint64_t version = 0;
        bool owner_alive = true;
        std::vector<std::weak_ptr<Doorbell>> bells;
        void changed() {
            std::vector<std::shared_ptr<Doorbell>> ring;
            {
                std::lock_guard lock(mutex);
                ++version;
                for (auto& w : bells) {
                    if (auto b = w.lock()) ring.push_back(std::move(b));
                }
            }
            for (auto& b : ring) b->ring();
        }
    };

public:
    Watch(const boost::asio::any_io_executor& ex, bool initial) : ex_(ex), state_(std::make_shared<State>()) {
        state_->value = initial;
    }
    Watch(Watch&&) noexcept = default;
    Watch(const Watch&) = delete;
    ~Watch() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->owner_alive = false;
        }
        state_->changed();
    }

    void set(bool value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = value;
        }
        state_->changed();
    }
    bool get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchObserver observe() const;

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
};

class WatchObserver {
public:
    WatchObserver(const boost::asio::any_io_executor& ex, std::shared_ptr<Watch::State> state)
        : state_(std::move(state)), bell_(std::make_shared<Doorbell>(ex)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        state_->bells.push_back(bell_);
    }

    bool get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // True when the value changed (or the owner left) since this observer last looked.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    // Waits until there is an unseen change, without marking it. Safe to cancel.
    boost::asio::awaitable<void> wait() {
        while (true) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) co_return;
            }
            co_await bell_->wait();
        }
    }
    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    // Waits for the next change and marks it seen. Safe to cancel.
    boost::asio::awaitable<void> changed() {
        while (true) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return;
                }
            }
            co_await bell_->wait();
        }
    }

private:
    std::shared_ptr<Watch::State> state_;
    std::shared_ptr<Doorbell> bell_;
    std::uint64_t seen_ = 0;
};

inline WatchObserver Watch::observe() const { return WatchObserver(ex_, state_); }

}  // namespace tolvi::runtime
