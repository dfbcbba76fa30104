// A WebSocket client connection (ws:// or wss://, TLS verified against the system trust store).
// One task reads frames while another writes; both must run on the connection's strand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"

namespace tolvi::net {

struct Frame {
    enum class Kind { Text, Binary, Closed, Ended, Failed };
    Kind kind = Kind::Text;
    std::string data;  // the payload, or the error text for Failed
};

// Client text frames (masked, each a whole message) built one after another in one buffer, so
// that a batch of messages leaves in one write.
class TextFrames {
public:
    TextFrames();
    // Appends one frame; `write_payload` appends the message's text to the string it is given.
    template <class Write>
    void add(Write&& write_payload) {
        const std::size_t start = bytes_.size();
        bytes_.append(kMaxHeader, '\0');
        write_payload(bytes_);
        finish(start);
    }
    std::size_t count() const { return count_; }
    std::size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }
    void clear() {
        bytes_.clear();
        count_ = 0;
    }

private:
    static constexpr std::size_t kMaxHeader = 14;  // 2 + 8 (64-bit length) + 4 (mask)
    void finish(std::size_t start);
    std::uint32_t mask_key();
    std::string bytes_;
    std::size_t count_ = 0;
    // Mask keys from the system's secure generator, drawn a batch at a time.
    std::array<std::uint32_t, 64> keys_{};
    std::size_t next_key_ = keys_.size();
};

class WebSocket {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    struct Impl;

    // TCP (plus TLS for wss://) and the client handshake, on `strand`.
    static boost::asio::awaitable<Result<WebSocket>> connect(Strand strand, std::string url);

    // One text frame.
    boost::asio::awaitable<Status> send_text(std::string text);
    // Frames built by the caller, in one write; ordered with every other write on the connection.
    boost::asio::awaitable<Status> send_frames(const TextFrames& frames);
    // The next data frame or how the stream ended; pings are answered on the way.
    boost::asio::awaitable<Frame> read();
    // A ping; the peer's pong counts as hearing from it.
    boost::asio::awaitable<Status> ping();
    // When anything last arrived from the peer (a frame of any kind, a pong too), or when the
    // connection opened.
    std::chrono::steady_clock::time_point last_heard() const;
    // Sends a close frame and waits briefly for the peer's; failures are ignored.
    boost::asio::awaitable<void> close();
    // Drops the connection at once; a pending read ends.
    void abort();

    const Strand& strand() const;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvi::net
