// The completion token of every awaited network operation here: the coroutine resumes with the
// error code beside the result (`auto [ec, n] = co_await ...`) instead of an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvi::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tolvi::net
