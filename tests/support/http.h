// One HTTP exchange from a test, on a runtime of its own, with the whole body read.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_client.h"

namespace tolvi::test {

struct Answer {
    unsigned status = 0;      // 0 when no answer came
    std::string type;         // content-type
    std::string cache;        // cache-control
    std::string retry_after;  // retry-after
    std::string body;         // the body, or the client's error text
};

// One exchange through a client the caller keeps: setting a client up (its TLS configuration) costs
// a fifth of a second under ASan, which tests that ask many times at once share.
inline Answer http(const net::HttpClient& client, const std::string& method, const std::string& url,
                   const std::string& body = "") {
    boost::asio::io_context io;
    net::Request request;
    request.method = method;
    request.url = url;
    request.body = body;
    auto task = [&]() -> boost::asio::awaitable<Answer> {
        Answer a;
        auto r = co_await client.send(request);
        if (!r) {
            a.body = r.error().message();
            co_return a;
        }
        a.status = r->status();
        a.type = r->header("content-type").value_or("");
        a.cache = r->header("cache-control").value_or("");
        a.retry_after = r->header("retry-after").value_or("");
        auto text = co_await r->read_all();
        a.body = text.value_or("<unreadable>");
        co_return a;
    };
    // The closure outlives the coroutine, which reads its captures.
    auto f = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    return f.get();
}

inline Answer http(const std::string& method, const std::string& url, const std::string& body = "",
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto client = net::HttpClient::create({.timeout = limit}).value();
    return http(client, method, url, body);
}

}  // namespace tolvi::test
