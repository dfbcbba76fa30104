// The coordinator client against the dev coordinator (and scripted peers) on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "coordinator/coordinator.h"
#include "net/http_client.h"
#include "support/child.h"
#include "support/http.h"
#include "support/raw_server.h"
#include "support/sim_env.h"

using namespace tolvi;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed values, so that the register frame can be compared character by character.
hardware::HardwareInfo machine() {
    return {"Mac15,9", "Apple M3 Max", hardware::ChipFamily::M3, hardware::ChipTier::Max, 64, 60, {16, 12, 4}, 40, 400};
}

// Runs the client on a two-thread runtime and records every event it hands out.
class ClientRun {
public:
    // Everything is spawned before a thread calls io_.run(), so the client, drain and the queued
    // sends all start from a complete object.
    ClientRun(coordinator::ClientSettings client, std::vector<protocol::ProviderMessage> queued = {})
        : work_(asio::make_work_guard(io_)), shutdown_(io_.get_executor(), false) {
        auto [etx, erx] = runtime::Queue<coordinator::CoordinatorEvent>::make(io_.get_executor(), 64);
        auto [otx, orx] = runtime::Queue<protocol::ProviderMessage>::make(io_.get_executor(), 64);
        outbound_ = std::move(otx);
        // use_future turns the end of the client's run into done_, which ended waits on.
        done_ = asio::co_spawn(strand_,
                               coordinator::run(std::move(client), std::move(etx), std::move(orx), shutdown_.observe()),
                               asio::use_future);
        asio::co_spawn(strand_, drain(std::move(erx)), asio::detached);
        for (auto& m : queued) send(std::move(m));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The client is asked to end while the threads still run; then the guard goes and the context
    // stops. The joins come last because the coroutines use members that must outlive them, and
    // destroying a joinable thread would terminate the program.
    ~ClientRun() {
        stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // outbound_ is copied on the calling thread, so it must still hold a sender: do not call this
    // once close_outbound has been used. The send itself runs on the runtime, and the caller does
    // not wait for it.
    void send(protocol::ProviderMessage m) {
        asio::co_spawn(
            io_,
            [s = *outbound_, m = std::move(m)]() mutable -> asio::awaitable<void> { co_await s.send(std::move(m)); },
            asio::detached);
    }
    // Giving up this sender closes the client's queue once no pending send still holds a copy.
    void close_outbound() {
        asio::post(io_, [this] { outbound_.reset(); });
    }

    // Raises shutdown; true when the run ended within `limit`.
    bool stop(std::chrono::milliseconds limit = 5s) {
        asio::post(io_, [this] { shutdown_.set(true); });
        return ended(limit);
    }
    // Waits without calling get(), so the future stays valid and stop may be called again by the
    // destructor. A run that ended in an exception also counts as ended.
    bool ended(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

    struct Seen {
        std::string kind;
        std::string detail;
        // Taken when drain receives the event; the back-off tests measure gaps between these.
        Clock::time_point at;
    };
    // Waits until `n` events have been seen.
    std::vector<Seen> events(std::size_t n, std::chrono::milliseconds limit = 10s) {
        // On timeout this returns what was seen, so callers check the size. Asking for one event
        // more than expected with a short limit shows that no further one arrives.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                // The inner scope frees the lock before the sleep; otherwise drain could not add
                // the events being waited for.
                std::lock_guard lock(mutex_);
                if (seen_.size() >= n) return seen_;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool events_closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    asio::awaitable<void> drain(coordinator::EventReceiver rx) {
        // An empty result means the queue is closed, which ends the loop and sets closed_.
        while (auto ev = co_await rx.receive()) {
            Seen s{{}, {}, Clock::now()};
            if (std::holds_alternative<coordinator::Connected>(*ev)) s.kind = "connected";
            if (std::holds_alternative<coordinator::Disconnected>(*ev)) s.kind = "disconnected";
            if (auto* r = std::get_if<coordinator::InferenceRequest>(&*ev)) {
                s.kind = "request";
                s.detail = r->request_id + " " + r->body.dump();
            }
            if (auto* c = std::get_if<coordinator::Cancel>(&*ev)) {
                s.kind = "cancel";
                s.detail = c->request_id;
            }
            // Taken only after the wait for an event is over: the lock must not be held across
            // co_await, where the coroutine may resume on another thread.
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(s));
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Declared first and so destroyed last, because the members below use its executor.
    asio::io_context io_;
    // The client runs on a strand, as in the node (see main.cpp).
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    runtime::Watch shutdown_;
    std::optional<coordinator::OutboundSender> outbound_;
    std::future<void> done_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    bool closed_ = false;
};

coordinator::ClientSettings client_for(const std::string& http_url, std::chrono::seconds heartbeat = 30s) {
    coordinator::ClientSettings c;
    // Cuts the seven characters of the http scheme and puts ws in their place, keeping host and
    // port.
    c.url = "ws://" + http_url.substr(std::string("http://").size()) + "/ws/provider";
    c.hardware = machine();
    c.backend_name = "vllm_mlx";
    c.heartbeat_interval = heartbeat;
    c.public_key = "PK=";
    return c;
}

// POSTs to the dev coordinator's control endpoints.
std::string post(const std::string& url, const std::string& body = "") {
    // A result with a status reads like "200 " and the body, so callers compare its first three
    // characters.
    const auto a = test::http("POST", url, body, 10s);
    return a.status == 0 ? a.body : std::to_string(a.status) + " " + a.body;
}

// Keeps what follows the first ": ", so "recv #1: {...}" gives the JSON alone; the line must
// contain that separator.
std::string frame_text(const std::string& line) { return line.substr(line.find(": ") + 2); }

}  // namespace

TEST(CoordinatorClient, RegistersThenHeartbeatsOnAGrid) {
    test::SimEnv sim;
    test::DevCoordinator dc;
    auto client = client_for(dc.url(), 1s);
    client.wallet_address = "0xabc";
    client.attestation = protocol::Json(nullptr);
    ClientRun run(client);
    auto& out = dc.process();
    auto reg = out.wait_for_line("recv #1: ");
    ASSERT_TRUE(reg);
    // Compared as text, so the order of the keys counts too, as does the explicit null for the
    // attestation set above.
    EXPECT_EQ(
        frame_text(*reg),
        R"({"type":"register","hardware":{"machine_model":"Mac15,9","chip_name":"Apple M3 Max","chip_family":"M3",)"
        R"("chip_tier":"Max","memory_gb":64,"memory_available_gb":60,"cpu_cores":{"total":16,"performance":12,)"
        R"("efficiency":4},"gpu_cores":40,"memory_bandwidth_gbs":400},"models":[],"backend":"vllm_mlx",)"
        R"("public_key":"PK=","wallet_address":"0xabc","attestation":null})");
    Clock::time_point first;
    for (int i = 0; i < 3; ++i) {
        auto hb = out.wait_for_line("recv #1: ");
        ASSERT_TRUE(hb);
        if (i == 0) first = Clock::now();
        EXPECT_EQ(frame_text(*hb),
                  R"({"type":"heartbeat","status":"idle","stats":{"requests_served":0,"tokens_generated":0}})");
    }
    // Heartbeats at 0, 1 and 2 seconds after the start; the first may be read late, so the span
    // measured from it is shortened by that delay.
    const auto took = Clock::now() - first;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(run.events(1).at(0).kind, "connected");
}

TEST(CoordinatorClient, RequestsCancelsChallengesPingsAndBadFrames) {
    test::SimEnv sim;
    test::DevCoordinator dc;
    ClientRun run(client_for(dc.url()));
    auto& out = dc.process();
    ASSERT_TRUE(out.wait_for_line("registered #1"));

    // Frames that are not valid messages are skipped; the connection carries on.
    for (const char* bad : {"not json", R"({"type":"bogus"})", R"({"type":"cancel"})",
                            R"({"type":"cancel","request_id":"a","request_id":"b"})",
                            R"({"type":"cancel","request_id":"a"}{"type":"cancel","request_id":"b"})",
                            R"({"type":"attestation_challenge","nonce":"n","timestamp":1})"}) {
        // 200 only says that the coordinator took the frame for sending; that the client skipped
        // it is shown by the event count below.
        EXPECT_EQ(post(dc.url() + "/dev/send", bad).substr(0, 3), "200") << bad;
    }
    post(dc.url() + "/dev/send", std::string(2 << 20, 'x'));
    post(dc.url() + "/dev/send-binary", "\x01\x02");
    // The type is not the first key and "extra" is unknown, yet the request must be accepted, with
    // its body keys kept in their order: stream, b, a.
    EXPECT_EQ(post(dc.url() + "/dev/send",
                   R"({"request_id":"r-1","extra":1,"type":"inference_request","body":{"stream":true,"b":1,"a":2}})")
                  .substr(0, 3),
              "200");
    post(dc.url() + "/dev/cancel?request_id=r-1");
    auto seen = run.events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].kind, "request");
    EXPECT_EQ(seen[1].detail, R"(r-1 {"stream":true,"b":1,"a":2})");
    EXPECT_EQ(seen[2].kind, "cancel");
    EXPECT_EQ(seen[2].detail, "r-1");

    // A challenge is answered on the wire and never becomes an event.
    post(dc.url() + "/dev/challenge?nonce=abc&timestamp=1");
    auto answer = out.wait_for_line("attestation_response");
    ASSERT_TRUE(answer);
    EXPECT_EQ(frame_text(*answer), R"({"type":"attestation_response","nonce":"abc","signature":"WVdKak1WQkxQUT09",)"
                                   R"("public_key":"PK=","sip_enabled":true,"secure_boot_enabled":true})");
    post(dc.url() + "/dev/ping?payload=hello");
    EXPECT_TRUE(out.wait_for_line("pong #1: hello"));
    // Still three events (connected, request, cancel): the bad frames, the challenge and the ping
    // added none.
    EXPECT_EQ(run.events(4, 300ms).size(), 3u);
}

TEST(CoordinatorClient, QueuedMessagesGoOutAfterRegistration) {
    test::SimEnv sim;
    test::DevCoordinator dc;
    // Queued before there is a connection, so it must wait until the register frame has gone out.
    ClientRun run(client_for(dc.url()), {protocol::InferenceComplete{"old", {3, 4}}});
    auto& out = dc.process();
    auto first = out.wait_for_line("recv #1: ");
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("type":"register")"), std::string::npos);
    auto complete = out.wait_for_line("inference_complete");
    ASSERT_TRUE(complete);
    EXPECT_EQ(frame_text(*complete),
              R"({"type":"inference_complete","request_id":"old","usage":{"prompt_tokens":3,"completion_tokens":4}})");
}

TEST(CoordinatorClient, CloseFrameLeadsToAFreshRegistration) {
    test::SimEnv sim;
    test::DevCoordinator dc;
    ClientRun run(client_for(dc.url()));
    auto& out = dc.process();
    ASSERT_TRUE(out.wait_for_line("registered #1"));
    post(dc.url() + "/dev/close");
    ASSERT_TRUE(out.wait_for_line("registered #2", 5s));
    auto seen = run.events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, "connected");
    EXPECT_EQ(seen[1].kind, "disconnected");
    EXPECT_EQ(seen[2].kind, "connected");
    // Checks the pause of about a second before reconnecting, with 100 ms of slack for timing.
    EXPECT_GE(seen[2].at - seen[1].at, 900ms);

    // Shutdown while connected: a close frame, an orderly end, no Disconnected.
    EXPECT_TRUE(run.stop());
    EXPECT_TRUE(out.wait_for_line("provider disconnected: #2 (close frame)"));
    EXPECT_EQ(run.events(4, 300ms).size(), 3u);
}

TEST(CoordinatorClient, RefusedConnectionsBackOffAndShutdownEndsTheWait) {
    test::SimEnv sim;
    std::string refused;
    {
        // The server takes a port and is destroyed at the end of the block, leaving an address
        // where connections are refused.
        test::RawServer probe({}, false);
        refused = probe.url();
    }
    ClientRun run(client_for(refused));
    auto seen = run.events(3, 8s);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s.kind, "disconnected");
    const auto first_gap = seen[1].at - seen[0].at;
    const auto second_gap = seen[2].at - seen[1].at;
    // The wait doubles: about 1 s after the first failure and 2 s after the second, so failures
    // fall near 0, 1 and 3 s.
    EXPECT_GE(first_gap, 900ms);
    EXPECT_LT(first_gap, 2500ms);
    EXPECT_GE(second_gap, 1900ms);
    EXPECT_LT(second_gap, 3500ms);

    // Now waiting 4 s: shutdown ends the run at once.
    const auto asked = Clock::now();
    EXPECT_TRUE(run.stop(2s));
    EXPECT_LT(Clock::now() - asked, 1s);
    // drain may not have seen the close yet, so an unchanged count of three is accepted as well.
    EXPECT_TRUE(run.events_closed() || run.events(4, 200ms).size() == 3u);
}

TEST(CoordinatorClient, ShutdownDoesNotWaitForAHandshakeThatNeverComes) {
    test::SimEnv sim;
    test::RawServer silent({}, false);  // TCP connects, nothing ever answers
    ClientRun run(client_for(silent.url()));
    // Gives the client time to connect, so that shutdown meets it inside the handshake.
    std::this_thread::sleep_for(300ms);
    const auto asked = Clock::now();
    EXPECT_TRUE(run.stop(3s));
    EXPECT_LT(Clock::now() - asked, 1s);
}

TEST(CoordinatorClient, ClosedOutboundQueueEndsTheRun) {
    test::SimEnv sim;
    test::DevCoordinator dc;
    ClientRun run(client_for(dc.url()));
    ASSERT_TRUE(dc.process().wait_for_line("registered #1"));
    run.close_outbound();
    // Shutdown is not raised here, so the closed queue alone must end the run.
    EXPECT_TRUE(run.ended(5s));
    EXPECT_TRUE(dc.process().wait_for_line("provider disconnected: #1 (close frame)"));
}
