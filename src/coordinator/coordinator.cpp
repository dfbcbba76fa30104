#include "coordinator/coordinator.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "attestation/attestation.h"
#include "core/backoff.h"
#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "net/websocket.h"
#include "runtime/blocking.h"

namespace tolvi::coordinator {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr log::Target kLog{"tolvi_provider::coordinator"};
constexpr std::size_t kFrameQueue = 16;
// At most this much of the outbound queue goes out in one write.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 256u << 10;

using FrameQueue = runtime::Queue<net::Frame>;
// Attestation answers, encoded, from the tasks that work them out to the link that sends them.
using AnswerQueue = runtime::Queue<std::string>;
constexpr std::size_t kAnswerQueue = 4;
// Challenges being answered at once on one link; more are refused, so a flood of them cannot
// fill the blocking pool that requests need for their own checks.
constexpr std::size_t kChallengesAtOnce = 4;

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

namespace {

// One live connection and what it serves: the six sources its loop waits on are the shutdown
// signal, the heartbeat clock, the outbound queue, the frames the reader delivers, the silence
// clock (a ping when the link has been quiet, the end when it stays so) and the attestation
// answers worked out beside the loop.
struct Link {
    const ClientSettings& settings;
    EventSender& events;
    OutboundReceiver& outbound;
    runtime::WatchObserver& shutdown;
    net::WebSocket ws;
    FrameQueue::Receiver frames;
    Clock::time_point start;
    Clock::duration period;
    Clock::time_point next_tick;
    std::optional<Clock::time_point> pinged;  // the ping sent since the peer was last heard
    net::TextFrames batch;                     // outbound messages on their way, reused
    AnswerQueue::Sender answers_tx;            // a copy for each challenge being answered
    AnswerQueue::Receiver answers;
    // Challenges being answered; shared with their tasks, which may outlive the link.
    std::shared_ptr<std::size_t> answering = std::make_shared<std::size_t>(0);
    // When the silence clock next needs a look: the ping, or the end of a link that stays quiet.
    Clock::time_point next_liveness() const {
        const auto heard = ws.last_heard();
        return pinged && *pinged >= heard ? heard + settings.dead_after : heard + settings.ping_after;
    }
};

// What one source had ready: the heartbeat and shutdown carry nothing; the queues hand over what
// was taken from them.
enum class Source : std::size_t { Shutdown, Heartbeat, Outbound, Frame, Silence, Answer };
constexpr std::size_t kSources = 6;

struct Ready {
    Source source;
    OutboundReceiver::Polled outbound;
    net::Frame frame;
    std::string answer;
};

// Nothing: the connection goes on. A status: it ends with it.
using Step = std::optional<Status>;

std::optional<Ready> poll_source(Link& link, Source source) {
    switch (source) {
        case Source::Shutdown:
            if (link.shutdown.has_changed()) return Ready{source, {}, {}};
            break;
        case Source::Heartbeat:
            if (Clock::now() >= link.next_tick) return Ready{source, {}, {}};
            break;
        case Source::Outbound:
            if (auto polled = link.outbound.try_receive(); polled.item || polled.closed) {
                return Ready{source, std::move(polled), {}};
            }
            break;
        case Source::Silence:
            if (Clock::now() >= link.next_liveness()) return Ready{source, {}, {}};
            break;
        case Source::Answer:
            if (auto polled = link.answers.try_receive(); polled.item) {
                return Ready{source, {}, {}, std::move(*polled.item)};
            }
            break;
        case Source::Frame:
            if (auto polled = link.frames.try_receive(); polled.item) {
                return Ready{source, {}, std::move(*polled.item)};
            } else if (polled.closed) {
                // The reader always ends with a frame saying why; without one, the stream ended.
                return Ready{source, {}, net::Frame{net::Frame::Kind::Ended, {}}};
            }
            break;
    }
    return std::nullopt;
}

// The first ready source, looking from `first` on in turn, so that every source is served within
// one round however busy the others are.
std::optional<Ready> poll_from(Link& link, std::size_t first) {
    for (std::size_t k = 0; k < kSources; ++k) {
        if (auto ready = poll_source(link, static_cast<Source>((first + k) % kSources))) return ready;
    }
    return std::nullopt;
}

// Returns once any source may be ready. Waiting takes nothing from the queues.
asio::awaitable<void> wait_for_any(Link& link, asio::steady_timer& timer) {
    timer.expires_at(std::min(link.next_tick, link.next_liveness()));
    co_await (link.shutdown.wait() || timer.async_wait(asio::use_awaitable) || link.outbound.ready() ||
              link.frames.ready() || link.answers.ready());
}

asio::awaitable<Step> shut_down(Link& link) {
    kLog.info("Shutting down coordinator connection");
    // Answers queued before the end (the requests that finished during the drain) still go out.
    while (true) {
        auto polled = link.outbound.try_receive();
        if (!polled.item) break;
        const std::string text = protocol::encode(*polled.item);
        auto sent = co_await link.ws.send_text(text);
        if (!sent) break;
    }
    co_await link.ws.close();
    co_return Status{};
}

asio::awaitable<Step> send_heartbeat(Link& link) {
    // Missed ticks are skipped, not made up.
    link.next_tick = next_tick_after(link.start, link.period, Clock::now());
    // The heartbeat is a constant on the wire: "idle" with zero counters whatever is served;
    // metrics::node() keeps the node's own counts.
    // gcc12-coroutine: the aggregate is built outside the co_await statement.
    const std::string heartbeat = protocol::encode(protocol::Heartbeat{});
    auto sent = co_await link.ws.send_text(heartbeat);
    if (!sent) co_return fail(std::move(sent.error()));
    metrics::node().heartbeats.add();
    kLog.debug("Sent heartbeat");
    co_return std::nullopt;
}

// The link has been quiet: ping it, or, when it stayed quiet after the ping, give it up.
asio::awaitable<Step> check_silence(Link& link) {
    const auto heard = link.ws.last_heard();
    if (link.pinged && *link.pinged >= heard) {
        co_return fail(fmt::format("nothing heard from the coordinator for {}s",
                                   std::chrono::duration_cast<std::chrono::seconds>(link.settings.dead_after).count()));
    }
    kLog.debug("Coordinator link quiet; sending a ping");
    link.pinged = Clock::now();
    auto sent = co_await link.ws.ping();
    if (!sent) co_return fail(std::move(sent.error()));
    co_return std::nullopt;
}

asio::awaitable<Step> forward_outbound(Link& link, OutboundReceiver::Polled& polled) {
    if (!polled.item) {
        kLog.info("Outbound channel closed, disconnecting");
        co_await link.ws.close();
        co_return Status{};
    }
    // Whatever else is already queued leaves in the same write, each message its own frame, in
    // the order queued.
    link.batch.clear();
    link.batch.add([&](std::string& out) { protocol::encode_into(out, *polled.item); });
    while (link.batch.count() < kBatchMessages && link.batch.size() < kBatchBytes) {
        auto more = link.outbound.try_receive();
        if (!more.item) break;  // a closed queue is seen on the next pass
        link.batch.add([&](std::string& out) { protocol::encode_into(out, *more.item); });
    }
    auto sent = co_await link.ws.send_frames(link.batch);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return std::nullopt;
}

// Works out the answer to one challenge on the blocking pool (the SIP check runs a program and may
// take seconds), while the link goes on with heartbeats, frames and chunks, and hands it to the
// link to send. An answer for a link that has ended meanwhile is dropped.
asio::awaitable<void> work_out_answer(protocol::AttestationChallenge challenge, std::optional<std::string> public_key,
                                      AnswerQueue::Sender answers, std::shared_ptr<std::size_t> answering) {
    // gcc12-coroutine: the capturing lambda is named before the co_await.
    auto answer_it = [nonce = std::move(challenge.nonce), ts = std::move(challenge.timestamp),
                      key = std::move(public_key)] {
        return attestation::handle_attestation_challenge(nonce, ts, key);
    };
    auto answer = co_await runtime::run_blocking(std::move(answer_it));
    --*answering;
    std::string text = protocol::encode(protocol::to_message(answer));
    (void)co_await answers.send(std::move(text));
}

void answer_challenge(Link& link, protocol::AttestationChallenge challenge, const asio::any_io_executor& ex) {
    kLog.info("Received attestation challenge");
    if (*link.answering >= kChallengesAtOnce) {
        kLog.warn("Ignoring attestation challenge: {} are being answered already", *link.answering);
        return;
    }
    ++*link.answering;
    asio::co_spawn(ex, work_out_answer(std::move(challenge), link.settings.public_key, link.answers_tx, link.answering),
                   asio::detached);
}

asio::awaitable<Step> send_answer(Link& link, const std::string& text) {
    auto sent = co_await link.ws.send_text(text);
    if (sent) {
        kLog.info("Sent attestation response");
    } else {
        kLog.warn("Failed to send attestation response: {}", sent.error().message());
    }
    co_return std::nullopt;
}

// A coordinator message: requests and cancels go to the event queue, challenges are answered here.
asio::awaitable<void> handle_message(Link& link, const std::string& text) {
    auto message = protocol::decode(text);
    if (!message) {
        kLog.warn("Failed to parse coordinator message: {}", message.error().message());
        // A request that can still be told by its id is answered, so the coordinator need not
        // wait for it until its own timeout.
        if (auto id = protocol::readable_request_id(text)) {
            metrics::Request tally;
            tally.finish(metrics::Outcome::Refused);
            // gcc12-coroutine: the aggregate is built outside the co_await statement.
            protocol::InferenceError refusal{std::move(*id), "invalid inference request: " + message.error().message(),
                                             400};
            const std::string answer = protocol::encode(refusal);
            auto sent = co_await link.ws.send_text(answer);
            if (!sent) kLog.warn("Failed to send inference error: {}", sent.error().message());
        }
        co_return;
    }
    if (auto* req = std::get_if<protocol::InferenceRequest>(&*message)) {
        kLog.info("Received inference request: {}", text::printable(req->request_id));
        CoordinatorEvent event = InferenceRequest{std::move(req->request_id), std::move(req->body)};
        (void)co_await link.events.send(std::move(event));
    } else if (auto* cancel = std::get_if<protocol::Cancel>(&*message)) {
        kLog.info("Received cancel for: {}", text::printable(cancel->request_id));
        CoordinatorEvent event = Cancel{std::move(cancel->request_id)};
        (void)co_await link.events.send(std::move(event));
    } else if (auto* challenge = std::get_if<protocol::AttestationChallenge>(&*message)) {
        const auto ex = co_await asio::this_coro::executor;
        answer_challenge(link, std::move(*challenge), ex);
    }
}

asio::awaitable<Step> handle_frame(Link& link, net::Frame& frame) {
    switch (frame.kind) {
        case net::Frame::Kind::Ended: co_return fail("WebSocket stream ended");
        case net::Frame::Kind::Failed: co_return fail("WebSocket error: " + frame.data);
        case net::Frame::Kind::Closed:
            kLog.info("Coordinator sent close frame");
            co_return fail("connection closed by coordinator");
        case net::Frame::Kind::Binary: break;
        case net::Frame::Kind::Text: co_await handle_message(link, frame.data); break;
    }
    co_return std::nullopt;
}

asio::awaitable<Step> serve_source(Link& link, Ready& ready) {
    switch (ready.source) {
        case Source::Shutdown: co_return co_await shut_down(link);
        case Source::Heartbeat: co_return co_await send_heartbeat(link);
        case Source::Outbound: co_return co_await forward_outbound(link, ready.outbound);
        case Source::Frame: co_return co_await handle_frame(link, ready.frame);
        case Source::Silence: co_return co_await check_silence(link);
        case Source::Answer: co_return co_await send_answer(link, ready.answer);
    }
    co_return std::nullopt;
}

// Connects and registers; nothing when shutdown came first.
asio::awaitable<std::optional<Result<net::WebSocket>>> open_link(const ClientSettings& settings,
                                                                 runtime::WatchObserver& shutdown,
                                                                 net::WebSocket::Strand strand) {
    // Connecting has no limit of its own, but shutdown must not wait for a coordinator that never
    // answers.
    auto connecting = co_await (net::WebSocket::connect(strand, settings.url) || shutdown.wait());
    if (connecting.index() == 1) co_return std::nullopt;
    auto connected = std::move(std::get<0>(connecting));
    if (!connected) co_return fail(std::move(connected.error()).context("failed to connect to coordinator WebSocket"));

    protocol::Register reg;
    reg.hardware = settings.hardware;
    reg.models = settings.models;
    reg.backend = settings.backend_name;
    reg.public_key = settings.public_key;
    reg.wallet_address = settings.wallet_address;
    reg.attestation = settings.attestation;
    const std::string registration = protocol::encode(reg);
    if (auto sent = co_await connected->send_text(registration); !sent) {
        connected->abort();
        co_return fail(std::move(sent.error()));
    }
    kLog.info("Sent registration to coordinator");
    co_return std::move(connected);
}

// One connection; runs on the connection's strand, shared with its frame reader.
asio::awaitable<Status> connection(const ClientSettings& settings, EventSender& events, OutboundReceiver& outbound,
                                   runtime::WatchObserver& shutdown, net::WebSocket::Strand strand) {
    auto opened = co_await open_link(settings, shutdown, strand);
    if (!opened) {
        kLog.info("Shutting down coordinator connection");
        co_return Status{};
    }
    if (!*opened) co_return fail(std::move(opened->error()));
    // Registered on a live link from here until this connection ends, however it ends.
    struct Registered {
        Registered() {
            auto& n = metrics::node();
            n.registrations.add();
            n.connected_since.set(metrics::unix_seconds_now());
            n.coordinator_connected.set(1);
        }
        ~Registered() {
            metrics::node().coordinator_connected.set(0);
            metrics::node().connected_since.set(0);
        }
    } registered;
    CoordinatorEvent connected_event = Connected{};
    (void)co_await events.send(std::move(connected_event));

    auto [frames_tx, frames_rx] = FrameQueue::make(strand, kFrameQueue);
    asio::co_spawn(strand, read_frames(**opened, std::move(frames_tx)), asio::detached);
    auto [answers_tx, answers_rx] = AnswerQueue::make(strand, kAnswerQueue);

    const auto start = Clock::now();
    Link link{settings,
              events,
              outbound,
              shutdown,
              std::move(**opened),
              std::move(frames_rx),
              start,
              std::max<Clock::duration>(settings.heartbeat_interval, std::chrono::milliseconds(1)),
              start,  // the first heartbeat is due at once
              std::nullopt,
              {},
              std::move(answers_tx),
              std::move(answers_rx)};
    // Every exit drops the connection, which also ends the reader.
    struct Dropper {
        net::WebSocket& ws;
        ~Dropper() { ws.abort(); }
    } dropper{link.ws};

    asio::steady_timer timer(strand);
    std::size_t turn = 0;
    while (true) {
        auto ready = poll_from(link, turn);
        if (!ready) {
            co_await wait_for_any(link, timer);
            continue;
        }
        turn = (static_cast<std::size_t>(ready->source) + 1) % kSources;
        auto step = co_await serve_source(link, *ready);
        if (step) co_return std::move(*step);
    }
}

}  // namespace

asio::awaitable<Status> connect_and_run(const ClientSettings& settings, EventSender& events, OutboundReceiver& outbound,
                                        runtime::WatchObserver& shutdown) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, connection(settings, events, outbound, shutdown, strand),
                                      asio::use_awaitable);
}

asio::awaitable<void> run(ClientSettings settings, EventSender events, OutboundReceiver outbound,
                          runtime::WatchObserver shutdown) {
    Backoff backoff;
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        if (shutdown.get()) {
            kLog.info("Coordinator client shutting down");
            co_return;
        }
        kLog.info("Connecting to coordinator: {}", settings.url);
        auto result = co_await connect_and_run(settings, events, outbound, shutdown);
        if (result) {
            kLog.info("Coordinator connection closed normally");
            co_return;
        }
        CoordinatorEvent disconnected = Disconnected{};
        (void)co_await events.send(std::move(disconnected));
        const auto delay = backoff.next();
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
