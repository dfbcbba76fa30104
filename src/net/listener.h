// A TCP listener, as the local API and the metrics port use one: bound at once, so a taken port
// is an error before anything else starts; then accepted connections, at most so many at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace tolvi::net {

class Listener {
public:
    // A connection's place among those open; given back when it is dropped. The count is a plain
    // one: the listener and every connection it hands out run on one executor, one at a time.
    class Slot {
    public:
        explicit Slot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (open_) --*open_;
        }

    private:
        std::shared_ptr<std::size_t> open_;
    };

    using OnConnection = std::function<void(boost::asio::ip::tcp::socket, Slot)>;
    // Asked when a connection arrives and `max_connections` are open: true when it has begun
    // closing one of them, so the newcomer is taken (one over the limit until that one is dropped).
    using MakeRoom = std::function<bool()>;

    // Opens, binds (with reuse_address) and listens on `endpoint`; a refusal is the system's
    // error as it is.
    static Result<Listener> bind(const boost::asio::any_io_executor& ex,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

    // The port bound (0 when the system cannot say).
    std::uint16_t port() const;
    boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }
    // Connections open now: each handed out and not yet dropped.
    std::size_t open() const { return *open_; }

    // Hands each accepted connection to `on_connection` with its slot. One past `max_connections`
    // is closed at once, unless `make_room` (when given) makes room for it: holding it would only
    // wait for a descriptor the others need. A failed
    // accept (out of descriptors, most likely) does not end it: it pauses 100 ms, so that a
    // lasting condition does not spin. Ends only when the listener is cancelled or closed, with
    // that error (operation_aborted).
    boost::asio::awaitable<boost::system::error_code> accept_each(std::size_t max_connections,
                                                                  OnConnection on_connection, MakeRoom make_room = {});

private:
    explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
};

}  // namespace tolvi::net
