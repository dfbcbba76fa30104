// g++ 12 rejects a braced list that creates a std::initializer_list in a full-expression containing
// co_await ("array used as initializer"), e.g.
//     co_await get(url, {{"X-Key", value}});
// Safe rewrite: build the container in a statement of its own,
//     Headers h{{"X-Key", value}};
//     co_await get(url, std::move(h));
// This file is only compiled (syntax-only): as written it must fail on g++ 12 and compile elsewhere;
// with -DSAFE_REWRITE it must compile everywhere, which shows the command line itself is sound.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

asio::awaitable<std::size_t> get(std::string url, Headers headers = {}) {
    for (const auto& [k, v] : headers) url += k + v;
    co_return url.size();
}
asio::awaitable<std::size_t> join(std::initializer_list<std::string> parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    co_return n;
}

#ifndef SAFE_REWRITE
asio::awaitable<std::size_t> headers_braced_list(std::string key) { co_return co_await get("/v1", {{"X-Key", key}}); }
asio::awaitable<std::size_t> initializer_list_param(std::string part) { co_return co_await join({part, "x", part}); }
#else
asio::awaitable<std::size_t> headers_braced_list(std::string key) {
    Headers h{{"X-Key", key}};
    co_return co_await get("/v1", std::move(h));
}
asio::awaitable<std::size_t> initializer_list_param(std::string part) {
    const std::initializer_list<std::string> parts{part, "x", part};
    co_return co_await join(parts);
}
#endif
