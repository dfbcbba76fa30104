#include "server/drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace tolvi::server {

boost::asio::awaitable<void> drain_after_answer(boost::beast::tcp_stream& stream, std::chrono::milliseconds limit,
                                                std::size_t most) {
    boost::beast::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream.expires_after(limit);
    std::size_t drained = 0;
    char sink[16384];
    while (drained < most) {
        auto [rec, n] = co_await stream.async_read_some(boost::asio::buffer(sink),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (rec) break;
        drained += n;
    }
}

}  // namespace tolvi::server
