// The end of a connection whose request was refused while its body may still be arriving.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tolvi::server {

// Stops sending, then reads and drops what still arrives (at most `most` bytes, for at most
// `limit`), so the client can finish sending and then read the answer instead of seeing its
// connection reset.
boost::asio::awaitable<void> drain_after_answer(boost::beast::tcp_stream& stream, std::chrono::milliseconds limit,
                                                std::size_t most);

}  // namespace tolvi::server
