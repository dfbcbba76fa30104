#include "net/listener.h"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "net/completion.h"

namespace tolvi::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<Listener> Listener::bind(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(Error::from_code(ec));
    // Goes between open and bind: it needs an open socket and affects only a later bind. Its own
    // error goes unchecked, as bind overwrites `ec`.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) return fail(Error::from_code(ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(Error::from_code(ec));
    return Listener(std::move(acceptor));
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    // Asked of the socket, so binding to port 0 yields the port the system picked.
    return acceptor_.local_endpoint(ec).port();
}

asio::awaitable<boost::system::error_code> Listener::accept_each(std::size_t max_connections,
                                                                 OnConnection on_connection, MakeRoom make_room) {
    while (true) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (ec == asio::error::operation_aborted) co_return ec;
        if (ec) {
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (*open_ >= max_connections && !(make_room && make_room())) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        on_connection(std::move(socket), Slot(open_));
    }
}

}  // namespace tolvi::net
