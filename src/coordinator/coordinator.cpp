#include "coordinator/coordinator.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "attestation/attestation.h"
#include "core/log.h"
#include "net/websocket.h"
#include "runtime/blocking.h"

namespace tolvi::coordinator {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr log::Target kLog{"tolvi_provider::coordinator"};
constexpr std::size_t kFrameQueue = 16;

using FrameQueue = runtime::Queue<net::Frame>;

// Reads frames until the stream ends or nobody listens any more.
asio::awaitable<void> read_frames(net::WebSocket ws, FrameQueue::Sender frames) {
    while (true) {
        net::Frame frame = co_await ws.read();
        const bool last = frame.kind == net::Frame::Kind::Closed || frame.kind == net::Frame::Kind::Ended ||
                          frame.kind == net::Frame::Kind::Failed;
        const bool delivered = co_await frames.send(std::move(frame));
        if (!delivered || last) co_return;
    }
}

// The next heartbeat time on the grid start + k*period strictly after `now`; missed ticks are
// skipped, not made up.
Clock::time_point next_tick_after(Clock::time_point start, Clock::duration period, Clock::time_point now) {
    const auto elapsed = now - start;
    const auto ticks = elapsed / period + 1;
    return start + ticks * period;
}

}  // namespace

std::chrono::seconds backoff_after(std::chrono::seconds current) {
    return std::min(current * 2, std::chrono::seconds(60));
}

namespace {

// One connection; runs on the connection's strand, shared with its frame reader.
asio::awaitable<Status> connection(const CoordinatorClient& client, EventSender& events, OutboundReceiver& outbound,
                                   runtime::WatchObserver& shutdown, net::WebSocket::Strand strand) {
    // Connecting has no limit of its own, but shutdown must not wait for a coordinator that never
    // answers.
    auto connecting = co_await (net::WebSocket::connect(strand, client.url) || shutdown.wait());
    if (connecting.index() == 1) {
        kLog.info("Shutting down coordinator connection");
        co_return Status{};
    }
    auto connected = std::move(std::get<0>(connecting));
    if (!connected) co_return fail(std::move(connected.error()).context("failed to connect to coordinator WebSocket"));
    net::WebSocket ws = std::move(*connected);

    protocol::Register reg;
    reg.hardware = client.hardware;
    reg.models = client.models;
    reg.backend = client.backend_name;
    reg.public_key = client.public_key;
    reg.wallet_address = client.wallet_address;
    reg.attestation = client.attestation;
    if (auto sent = co_await ws.send_text(protocol::encode(reg)); !sent) {
        ws.abort();
        co_return fail(std::move(sent.error()));
    }
    kLog.info("Sent registration to coordinator");
    CoordinatorEvent connected_event = Connected{};
    (void)co_await events.send(std::move(connected_event));

    auto [frames_tx, frames_rx] = FrameQueue::make(strand, kFrameQueue);
    asio::co_spawn(strand, read_frames(ws, std::move(frames_tx)), asio::detached);

    const auto period = std::max<Clock::duration>(client.heartbeat_interval, std::chrono::milliseconds(1));
    const auto start = Clock::now();
    auto next_tick = start;  // the first heartbeat is due at once
    asio::steady_timer timer(strand);
    std::minstd_rand rng(std::random_device{}());

    // Every exit drops the connection, which also ends the reader.
    struct Dropper {
        net::WebSocket& ws;
        ~Dropper() { ws.abort(); }
    } dropper{ws};

    auto orderly_close = [&]() -> asio::awaitable<void> { co_await ws.close(); };

    while (true) {
        bool handled = false;
        const int first = static_cast<int>(rng() % 4);
        for (int k = 0; k < 4 && !handled; ++k) {
            switch ((first + k) % 4) {
                case 0:
                    if (shutdown.has_changed()) {
                        kLog.info("Shutting down coordinator connection");
                        co_await orderly_close();
                        co_return Status{};
                    }
                    break;
                case 1:
                    if (Clock::now() >= next_tick) {
                        handled = true;
                        next_tick = next_tick_after(start, period, Clock::now());
                        // gcc12-coroutine: the aggregate is built outside the co_await statement.
                        const std::string heartbeat = protocol::encode(protocol::Heartbeat{});
                        auto sent = co_await ws.send_text(heartbeat);
                        if (!sent) co_return fail(std::move(sent.error()));
                        kLog.debug("Sent heartbeat");
                    }
                    break;
                case 2: {
                    auto polled = outbound.try_receive();
                    if (polled.item) {
                        handled = true;
                        auto sent = co_await ws.send_text(protocol::encode(*polled.item));
                        if (!sent) co_return fail(std::move(sent.error()));
                    } else if (polled.closed) {
                        kLog.info("Outbound channel closed, disconnecting");
                        co_await orderly_close();
                        co_return Status{};
                    }
                    break;
                }
                case 3: {
                    auto polled = frames_rx.try_receive();
                    if (!polled.item) break;
                    handled = true;
                    net::Frame& frame = *polled.item;
                    switch (frame.kind) {
                        case net::Frame::Kind::Ended: co_return fail("WebSocket stream ended");
                        case net::Frame::Kind::Failed: co_return fail("WebSocket error: " + frame.data);
                        case net::Frame::Kind::Closed:
                            kLog.info("Coordinator sent close frame");
                            co_return fail("connection closed by coordinator");
                        case net::Frame::Kind::Binary: break;
                        case net::Frame::Kind::Text: {
                            auto message = protocol::decode(frame.data);
                            if (!message) {
                                kLog.warn("Failed to parse coordinator message: {}", message.error().message());
                                break;
                            }
                            if (auto* req = std::get_if<protocol::InferenceRequest>(&*message)) {
                                kLog.info("Received inference request: {}", req->request_id);
                                CoordinatorEvent event = InferenceRequest{std::move(req->request_id), std::move(req->body)};
                                (void)co_await events.send(std::move(event));
                            } else if (auto* cancel = std::get_if<protocol::Cancel>(&*message)) {
                                kLog.info("Received cancel for: {}", cancel->request_id);
                                CoordinatorEvent event = Cancel{std::move(cancel->request_id)};
                                (void)co_await events.send(std::move(event));
                            } else if (auto* challenge = std::get_if<protocol::AttestationChallenge>(&*message)) {
                                kLog.info("Received attestation challenge");
                                // The SIP check runs a program: keep it off the runtime's workers.
                                // gcc12-coroutine: the capturing lambda is named before the co_await.
                                auto answer_challenge = [nonce = challenge->nonce, ts = challenge->timestamp,
                                                         key = client.public_key] {
                                    return attestation::handle_attestation_challenge(nonce, ts, key);
                                };
                                auto answer = co_await runtime::run_blocking(std::move(answer_challenge));
                                auto sent = co_await ws.send_text(protocol::encode(protocol::to_message(answer)));
                                if (sent) {
                                    kLog.info("Sent attestation response");
                                } else {
                                    kLog.warn("Failed to send attestation response: {}", sent.error().message());
                                }
                            }
                            break;
                        }
                    }
                    break;
                }
            }
        }
        if (handled) continue;

        // Nothing ready: wait for any source. Waiting takes nothing, so whatever the other
        // branches had is still there on the next pass.
        timer.expires_at(next_tick);
        co_await (shutdown.wait() || timer.async_wait(asio::use_awaitable) || outbound.ready() || frames_rx.ready());
    }
}

}  // namespace

asio::awaitable<Status> connect_and_run(const CoordinatorClient& client, EventSender& events,
                                        OutboundReceiver& outbound, runtime::WatchObserver& shutdown) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, connection(client, events, outbound, shutdown, strand),
                                      asio::use_awaitable);
}

asio::awaitable<void> run(CoordinatorClient client, EventSender events, OutboundReceiver outbound,
                          runtime::WatchObserver shutdown) {
    std::chrono::seconds backoff(1);
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        if (shutdown.get()) {
            kLog.info("Coordinator client shutting down");
            co_return;
        }
        kLog.info("Connecting to coordinator: {}", client.url);
        auto result = co_await connect_and_run(client, events, outbound, shutdown);
        if (result) {
            kLog.info("Coordinator connection closed normally");
            co_return;
        }
        CoordinatorEvent disconnected = Disconnected{};
        (void)co_await events.send(std::move(disconnected));
        const auto delay = backoff;
        backoff = backoff_after(backoff);
        kLog.warn("Coordinator connection error: {}. Reconnecting in {}s", result.error().message(), delay.count());

        asio::steady_timer timer(ex, delay);
        auto waited = co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed());
        if (waited.index() == 1) {
            kLog.info("Coordinator client shutting down during reconnect");
            co_return;
        }
    }
}

}  // namespace tolvi::coordinator
