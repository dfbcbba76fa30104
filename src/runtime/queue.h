// Bounded multi-producer queue for tasks on the runtime. A send waits while the queue is full;
// the receiver sees "closed" only when every sender is gone AND the queue is drained, so nothing
// queued is ever dropped by closing. Readiness and taking an item are separate steps, so a
// receiver can wait on several sources at once and still never lose an item it did not take.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvi::runtime {

// A wake-up with room for one pending ring; extra rings while one is pending are merged.
class Doorbell {
public:
    explicit Doorbell(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
    void ring() { channel_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

template <class T>
class Queue {
    struct State {
        State(const boost::asio::any_io_executor& ex, std::size_t cap) : capacity(cap), item_bell(ex), room_bell(ex) {}
        std::mutex mutex;
        std::deque<T> items;
        std::size_t capacity;
        std::size_t senders = 1;
        bool receiver_alive = true;
        Doorbell item_bell;  // rung for the receiver: an item arrived or the last sender left
        Doorbell room_bell;  // rung for senders: room appeared or the receiver left
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }

        void reset() {
            if (!state_) return;
            bool last;
            {
                std::lock_guard lock(state_->mutex);
                last = --state_->senders == 0;
            }
            if (last) state_->item_bell.ring();
            state_.reset();
        }

        // Waits for room; false (and the value dropped) when the receiver is gone.
        boost::asio::awaitable<bool> send(T value) {
            while (true) {
                bool queued = false;
                bool more_room = false;
                {
                    std::lock_guard lock(state_->mutex);
                    if (!state_->receiver_alive) co_return false;
                    if (state_->items.size() < state_->capacity) {
                        // NOLINTNEXTLINE(bugprone-use-after-move): moved only on the pass that queues it and returns.
                        state_->items.push_back(std::move(value));
                        queued = true;
                        more_room = state_->items.size() < state_->capacity;
                    }
                }
                if (queued) {
                    state_->item_bell.ring();
                    // Another waiting sender may fit too: pass the wake-up on.
                    if (more_room) state_->room_bell.ring();
                    co_return true;
                }
                co_await state_->room_bell.wait();
            }
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                state_->items.clear();
            }
            state_->room_bell.ring();
        }

        struct Polled {
            std::optional<T> item;
            bool closed = false;  // no item and no sender left
        };

        // Takes an item if one is queued, without waiting.
        Polled try_receive() {
            Polled p;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) {
                    p.item.emplace(std::move(state_->items.front()));
                    state_->items.pop_front();
                } else {
                    p.closed = state_->senders == 0;
                }
            }
            if (p.item) state_->room_bell.ring();
            return p;
        }

        // Returns once an item is queued or the queue is closed; takes nothing. Safe to cancel.
        boost::asio::awaitable<void> ready() {
            while (true) {
                {
                    std::lock_guard lock(state_->mutex);
                    if (!state_->items.empty() || state_->senders == 0) co_return;
                }
                co_await state_->item_bell.wait();
            }
        }

        // The next item, or nothing once the queue is closed.
        boost::asio::awaitable<std::optional<T>> receive() {
            while (true) {
                auto p = try_receive();
                if (p.item || p.closed) co_return std::move(p.item);
                co_await ready();
            }
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex, std::size_t capacity) {
        auto state = std::make_shared<State>(ex, capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tolvi::runtime
