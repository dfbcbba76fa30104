// A small HTTP/1.1 client: plain HTTP and HTTPS (verified against the system's trust store),
// an optional overall time limit per request, the response head before the body, and the body
// read whole or portion by portion as it arrives. Plain-HTTP connections are kept alive and
// reused by the next request to the same host and port once a response was read to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tolvi::net {

struct Url {
    std::string scheme;  // "http", "https", "ws" or "wss"
    std::string host;    // without IPv6 brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
    bool tls() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute http(s) or ws(s) URL.
Result<Url> parse_url(std::string_view text);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(unsigned code);

using Headers = std::vector<std::pair<std::string, std::string>>;

class Response {
public:
    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    unsigned status() const;
    std::string status_text() const;
    bool success() const { return status() >= 200 && status() < 300; }
    std::optional<std::string> header(std::string_view name) const;

    // The next portion of the body: everything that has arrived, up to 64 KiB; nothing once the
    // body is complete. The text stays valid until the next read or the end of the response.
    boost::asio::awaitable<Result<std::optional<std::string_view>>> read_some();
    // The body has been read to its end.
    bool complete() const;
    // Some of the body is already here, so the next read will not wait.
    bool body_waiting() const;

    // The whole body; more than `limit` bytes is an error.
    boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit = 64u << 20);

private:
    std::unique_ptr<Impl> impl_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // The longest wait for the next byte of the answer, its head included: a server that goes
    // silent for this long fails the read with a time-out (within the client's overall limit).
    std::optional<std::chrono::milliseconds> stall;
};

class HttpClient {
public:
    struct Options {
        // Covers the whole exchange: connecting, sending, and reading the body.
        std::optional<std::chrono::milliseconds> timeout;
    };

    // Fails only when the TLS configuration cannot be set up.
    static Result<HttpClient> create(Options options = {});

    // Sends the request and waits for the response head.
    boost::asio::awaitable<Result<Response>> send(Request request) const;
    boost::asio::awaitable<Result<Response>> get(std::string url, Headers headers = {}) const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

}  // namespace tolvi::net
