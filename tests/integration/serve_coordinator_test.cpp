// serve joined to the dev coordinator: registration, requests relayed end to end, cancels,
// challenges, SIP switched off, reconnects, and Ctrl+C in each state.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "security/security.h"
#include "support/child.h"
#include "support/http.h"
#include "support/model_cache.h"
#include "support/raw_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

using namespace tolvi;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Sandbox;

namespace {

using test::Answer;

// Runs the provider binary as a child process against a dev coordinator, then compares what both
// sides print with what HTTP clients receive. Node ties together a sandbox, the coordinator and
// the child; a test waits for a "registered #" or "handshake held" line before it acts, because
// start-up runs in parallel with the test. State is changed from outside, through sandbox
// settings, signals and the coordinator's /dev/ endpoints. Tests that need extra flags or
// environment build Node with start=false and call launch themselves. Most end with an interrupt,
// expecting exit status 0.
Answer post(const std::string& url, const std::string& body = "", const std::string& method = "POST") {
    return test::http(method, url, body);
}

// A node serving through the dev coordinator on the simulated Mac.
struct Node {
    explicit Node(std::vector<std::string> coordinator_args = {}, bool start = true) : dc(std::move(coordinator_args)) {
        box.install_fake_vllm();
        test::add_model(box.home() / ".cache/huggingface/hub", "mlx-community/Qwen3.5-9B-MLX-4bit", 5 * test::kGiB,
                        R"({"model_type":"qwen3","num_parameters":9000000000})");
        backend_port = test::free_port();
        if (start) launch("ws://" + dc.url().substr(7) + "/ws/provider");
    }
    // Extra variables go after the sandbox's own and extra arguments after the fixed ones. A
    // second call replaces the previous Child, and the new process is created before the old
    // handle is let go; both use the same backend_port, so end the first run before calling again.
    void launch(const std::string& url, std::vector<std::string> env = {}, std::vector<std::string> extra_args = {}) {
        auto e = box.environment();
        e.insert(e.end(), env.begin(), env.end());
        std::vector<std::string> args{"serve", "--coordinator", url, "--backend-port", std::to_string(backend_port)};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        node = std::make_unique<test::Child>(test::binary().string(), args, e);
    }
    // Needs a 200 from the inference server itself, not from the node. After shutdown a false
    // result shows that the node took its backend down with it.
    bool backend_up() {
        return post("http://127.0.0.1:" + std::to_string(backend_port) + "/health", "", "GET").status == 200;
    }
    // Ctrl+C; the exit status, or -1 when it did not end within `limit`.
    int interrupt(std::chrono::milliseconds limit) {
        node->kill(SIGINT);
        auto s = node->wait(limit);
        // A process ended by a signal fails WIFEXITED and gives -1 too, so comparing with 0
        // rejects a crash as well as a timeout.
        return s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
    }

    // Members are destroyed in reverse order: the child handle goes first, then the coordinator,
    // then the sandbox whose files both of them use.
    Sandbox box;
    test::DevCoordinator dc;
    unsigned short backend_port = 0;
    std::unique_ptr<test::Child> node;
};

// Names the same model that Node puts in the cache. The two words of "tell me" are what the usage
// check counts as 2 prompt tokens.
const std::string kStream =
    R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":true,"messages":[{"role":"user","content":"tell me"}]})";

std::size_t count_of(const std::string& out, const std::string& needle) {
    std::size_t n = 0;
    // Moving on by one character rather than by the needle's length counts overlapping matches
    // too: "aa" occurs twice in "aaa".
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
}

// Waits until the node's output holds `needle` at least `times` times; false after `limit`.
bool wait_for_count(test::Child& node, const std::string& needle, std::size_t times,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The output is counted before the clock is checked, so text already there succeeds even
        // with a limit of zero. The count covers the whole output since the process started, which
        // is why callers add a baseline taken earlier.
        if (count_of(node.output(), needle) >= times) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Logged by each request task as it starts (after the client handed the request on), and by the
// checks at start-up, which are all done once the node has registered.
constexpr const char* kRequestStarted = "SIP check: System Integrity Protection is enabled";

}  // namespace

// One node goes through the whole life of a link in sequence, so the steps depend on each other:
// the SIP setting has to be restored before the next request, and "registered #2" relies on
// exactly one registration having come before.
TEST(ServeCoordinator, RegistersAndRelaysRequests) {
    Node n;
    ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();

    // What the coordinator was told.
    const auto providers = nlohmann::ordered_json::parse(post(n.dc.url() + "/dev/providers", "", "GET").body);
    // at() throws when no provider or registration is there, which gtest reports as a failure of
    // this test.
    const auto reg = providers.at(0).at("registration");
    EXPECT_EQ(reg["backend"], "vllm_mlx");
    EXPECT_EQ(reg["hardware"]["chip_name"], "Apple M3 Max");
    ASSERT_EQ(reg["models"].size(), 1u);
    // ordered_json keeps the keys in the order they arrived, so comparing the dumped text pins the
    // field order as well as the values. The 5 GiB model from Node shows up as 5 × 1073741824 =
    // 5368709120 bytes.
    EXPECT_EQ(reg["models"][0].dump(),
              R"({"id":"mlx-community/Qwen3.5-9B-MLX-4bit","model_type":"qwen3","parameters":9000000000,)"
              R"("quantization":"4bit","size_bytes":5368709120,"estimated_memory_gb":6.0})");
    const auto key_line = n.node->wait_for_line("E2E encryption key loaded (public: ");
    ASSERT_TRUE(key_line);
    // The key in the log line has to be the one sent in the registration; a key generated anew
    // between the two would fail here.
    EXPECT_NE(key_line->find(reg["public_key"].get<std::string>()), std::string::npos);
    const auto wallet_key = test::read(n.box.sim() / "keychain" / "io.tolvi.provider+wallet-private-key");
    // The hex digest has 64 digits; dropping the first 24 leaves 40, the last 20 bytes of the
    // hash, which follow "0x" as the address.
    EXPECT_EQ(reg["wallet_address"], "0x" + security::sha256_hex(wallet_key).substr(24));
    // The attestation repeats the registered encryption key, which binds the two together: a
    // registration with a different key would no longer match its attestation.
    EXPECT_EQ(reg["attestation"]["encryption_key"], reg["public_key"]);
    EXPECT_EQ(reg["attestation"]["binary_hash"], security::sha256_hex(test::read(test::binary())));

    // A streamed request, relayed event by event, and a plain one with its usage.
    auto streamed = post(n.dc.url() + "/v1/chat/completions", kStream);
    EXPECT_EQ(streamed.status, 200u);
    // The two bytes of é are written out in hex so the comparison is on raw UTF-8; a relay that
    // re-encoded or split the character would not match.
    EXPECT_NE(streamed.body.find("h\xc3\xa9llo"), std::string::npos) << streamed.body;
    EXPECT_NE(streamed.body.find(R"("usage":{"prompt_tokens":2,"completion_tokens":8)"), std::string::npos)
        << streamed.body;
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
    // No model and no stream field here: the request is still accepted and answered in one piece.
    // The three words of the message give the 3 prompt tokens checked below.
    auto plain = post(n.dc.url() + "/v1/chat/completions", R"({"messages":[{"role":"user","content":"a b c"}]})");
    EXPECT_EQ(plain.status, 200u);
    EXPECT_NE(plain.body.find(R"("prompt_tokens":3,"completion_tokens":8)"), std::string::npos) << plain.body;
    // The answer itself reaches the client, not only its usage.
    EXPECT_NE(plain.body.find("\"content\":\"hello h\xc3\xa9llo hello"), std::string::npos) << plain.body;

    // Twenty at once: each ends with its own complete answer.
    std::vector<std::future<Answer>> many;
    // launch::async gives every request its own thread, so they overlap instead of running when
    // get() is called. The lambdas hold n by reference; that is sound because futures from
    // std::async wait in their destructors and this vector is destroyed before n.
    for (int i = 0; i < 20; ++i)
        many.push_back(
            std::async(std::launch::async, [&] { return post(n.dc.url() + "/v1/chat/completions", kStream); }));
    for (auto& f : many) {
        auto a = f.get();
        EXPECT_EQ(a.status, 200u);
        EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n"));
    }

    // A cancel is only logged; a challenge is answered on the wire.
    post(n.dc.url() + "/dev/cancel?request_id=req-9");
    EXPECT_TRUE(n.node->wait_for_line("INFO tolvi_provider: Cancel request for req-9 (not yet implemented)"));
    post(n.dc.url() + "/dev/challenge?nonce=abc&timestamp=1");
    auto answer = n.dc.process().wait_for_line("attestation_response");
    ASSERT_TRUE(answer);
    // The nonce has to come back unchanged; the signature varies, so the match stops at its
    // opening quote.
    EXPECT_NE(answer->find(R"("nonce":"abc","signature":")"), std::string::npos);
    EXPECT_NE(answer->find(R"("sip_enabled":true,"secure_boot_enabled":true)"), std::string::npos);

    // SIP switched off while serving: requests are refused, the node stays up.
    n.box.set("sip", "disabled");
    auto refused = post(n.dc.url() + "/v1/chat/completions", kStream);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("provider security check failed: SIP disabled"), std::string::npos) << refused.body;
    n.box.unset("sip");
    EXPECT_EQ(post(n.dc.url() + "/v1/chat/completions", kStream).status, 200u);

    // The coordinator closes the link: the node registers again.
    post(n.dc.url() + "/dev/close");
    // The coordinator numbers its registrations, so #2 can only come from a new one after the
    // close.
    EXPECT_TRUE(n.dc.process().wait_for_line("registered #2", 10s));
    EXPECT_TRUE(n.node->wait_for_line("WARN tolvi_provider: Disconnected from coordinator"));

    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
    const auto& out = n.node->output();
    EXPECT_NE(out.find("INFO tolvi_provider: Shutting down..."), std::string::npos);
    EXPECT_NE(out.find("Shutting down coordinator connection"), std::string::npos);
    EXPECT_NE(out.find("Coordinator connection closed normally"), std::string::npos);
    EXPECT_FALSE(n.backend_up());
}

// A model that is not a name is refused with the local API's words, as inference_error 400; a null
// one is taken for none, and a body as deep as a frame may hold has the model filled in.
TEST(ServeCoordinator, AModelThatIsNoNameIsRefused) {
    Node n;
    ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();
    const std::string url = n.dc.url() + "/v1/chat/completions";
    const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
    struct Case {
        std::string body;
        unsigned status;
        std::string says;
    };
    const Case cases[] = {
        {R"({"model":5,)" + messages + "}", 400, "'model' must be a string, not a number"},
        {R"({"model":["mlx-community/Qwen3.5-9B-MLX-4bit"],"stream":true,)" + messages + "}", 400,
         "'model' must be a string, not an array"},
        {R"({"model":{"id":"other/model"},)" + messages + "}", 400, "'model' must be a string, not an object"},
        {R"({"model":null,)" + messages + "}", 200, R"("completion_tokens":8)"},
        {"{" + messages + R"(,"x":)" + std::string(254, '[') + std::string(254, ']') + "}", 200,
         R"("completion_tokens":8)"},
    };
    for (const auto& c : cases) {
        const auto a = post(url, c.body);
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80) << "\n" << a.body;
        EXPECT_NE(a.body.find(c.says), std::string::npos) << c.body.substr(0, 80) << "\n" << a.body;
    }
    EXPECT_TRUE(n.node->wait_for_line("Refusing inference request req-") &&
                n.node->output().find(": 'model' must be a string, not an object") != std::string::npos)
        << n.node->output();
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
}

TEST(ServeCoordinator, DrainLetsRequestsInFlightFinishAndASecondSignalEndsIt) {
    {
        // Not started by the constructor, because the delay has to be in the environment when the
        // process is created.
        Node n({}, false);
        // The fake server's answers have 8 completion tokens, so 600 ms for each makes about 4.8
        // s: long enough to signal and send a late request while the first three are still
        // running.
        n.launch("ws://" + n.dc.url().substr(7) + "/ws/provider", {"FAKE_LLM_DELAY_MS=600"});  // ~5 s an answer
        ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();
        // The coordinator's line and the node's line come from different processes. Waiting for
        // the node's own line makes sure its start-up checks are in the output before they are
        // counted as the baseline.
        ASSERT_TRUE(n.node->wait_for_line("Sent registration to coordinator"));
        const auto started = count_of(n.node->output(), kRequestStarted);
        std::vector<std::future<Answer>> answers;
        for (int i = 0; i < 3; ++i) {
            answers.push_back(
                std::async(std::launch::async, [&] { return post(n.dc.url() + "/v1/chat/completions", kStream); }));
        }
        // If start-up logged the line twice, this waits for five. Signalling earlier could catch a
        // request before its task began; it would then be refused, and the drain would not report
        // 3.
        ASSERT_TRUE(wait_for_count(*n.node, kRequestStarted, started + 3)) << n.node->output();
        n.node->kill(SIGTERM);
        ASSERT_TRUE(n.node->wait_for_line("Letting 3 request(s) in flight finish (at most 30s", 10s))
            << n.node->output();
        // A new request while draining is refused at once.
        const auto late = post(n.dc.url() + "/v1/chat/completions", kStream);
        EXPECT_EQ(late.status, 503u);
        EXPECT_NE(late.body.find("provider is shutting down"), std::string::npos) << late.body;
        for (auto& f : answers) {
            // get() blocks until the answer has ended, so the drain has nothing left to wait for
            // when the exit status is collected below.
            const auto a = f.get();
            EXPECT_EQ(a.status, 200u);
            EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
        }
        const auto status = n.node->wait(20s);
        ASSERT_TRUE(status) << n.node->output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << n.node->output();
        EXPECT_FALSE(n.backend_up());
    }
    {
        // An answer of ~16 s: the second signal ends the drain at once.
        Node n({}, false);
        n.launch("ws://" + n.dc.url().substr(7) + "/ws/provider", {"FAKE_LLM_DELAY_MS=2000"});
        ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();
        ASSERT_TRUE(n.node->wait_for_line("Sent registration to coordinator"));
        const auto started = count_of(n.node->output(), kRequestStarted);
        auto answer = std::async(std::launch::async,
                                 [&] { return post(n.dc.url() + "/v1/chat/completions", kStream); });
        // The request must be in flight before the first signal, otherwise there would be nothing
        // to drain and the second signal would have nothing to cut short.
        ASSERT_TRUE(wait_for_count(*n.node, kRequestStarted, started + 1)) << n.node->output();
        n.node->kill(SIGTERM);
        ASSERT_TRUE(n.node->wait_for_line("Letting 1 request(s) in flight finish", 10s)) << n.node->output();
        const auto asked = std::chrono::steady_clock::now();
        n.node->kill(SIGTERM);
        const auto status = n.node->wait(15s);
        ASSERT_TRUE(status) << n.node->output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << n.node->output();
        // With 8 tokens at 2000 ms the answer needs about 16 s, so an exit within 8 s of the
        // second signal means the node did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
        EXPECT_NE(n.node->output().find("WARN tolvi_provider: Interrupted again: stopping with 1 request(s) in flight"),
                  std::string::npos)
            << n.node->output();
        (void)answer.get();  // the coordinator tells its client the provider left
        EXPECT_FALSE(n.backend_up());
    }
}

// While csrutil hangs, a challenge's answer waits for it (at most its ten seconds) beside the link:
// heartbeats go on meanwhile. A check that did not answer is not a report that SIP is off: the
// answer leaves the state out, and a request is refused as a check that could not run.
TEST(ServeCoordinator, AHangingCsrutilHoldsAChallengeAnswerNotTheLink) {
    Node n({}, false);
    auto config = test::node_config(n.backend_port);
    config.coordinator.heartbeat_interval_secs = 1;
    n.box.write_config(config);
    n.launch("ws://" + n.dc.url().substr(7) + "/ws/provider");
    ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();
    n.box.set("csrutil.hang", "");
    const auto heartbeats = [&] { return count_of(n.dc.process().output(), R"("type":"heartbeat")"); };
    const auto asked = std::chrono::steady_clock::now();
    post(n.dc.url() + "/dev/challenge?nonce=slow&timestamp=1");
    const auto before = heartbeats();
    auto request = std::async(std::launch::async, [&] { return post(n.dc.url() + "/v1/chat/completions", kStream); });
    const auto answer = n.dc.process().wait_for_line("attestation_response", 30s);
    ASSERT_TRUE(answer) << n.node->output();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
    // One a second went on while the answer was worked out.
    EXPECT_GE(heartbeats(), before + 6) << n.dc.process().output();
    EXPECT_EQ(answer->find("sip_enabled"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(R"("nonce":"slow")"), std::string::npos) << *answer;
    EXPECT_TRUE(n.node->wait_for_line("ERROR tolvi_provider::security: SIP check: csrutil did not answer within 10s"));
    EXPECT_TRUE(
        n.node->wait_for_line("SIP could not be checked during attestation challenge (csrutil did not answer "
                              "within 10s) — answering without it"));
    const auto refused = request.get();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("provider security check could not run: csrutil did not answer within 10s"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(n.node->output().find("SIP is disabled"), std::string::npos) << n.node->output();
    n.box.unset("csrutil.hang");
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
}

TEST(ServeCoordinator, InterruptWhileWaitingToReconnectOrWhileTheHandshakeHangs) {
    {
        Node n({}, false);
        std::string refused;
        {
            test::RawServer probe({}, false);
            refused = "ws://127.0.0.1:" + probe.url().substr(17);
        }
        n.launch(refused);
        ASSERT_TRUE(n.node->wait_for_line(
            "Coordinator connection error: failed to connect to coordinator WebSocket. Reconnecting in 1s", 30s))
            << n.node->output();
        // The delay doubles from 1 s to 2 s after the second failure. Interrupting right after
        // this line lands inside that longer wait.
        ASSERT_TRUE(n.node->wait_for_line("Reconnecting in 2s", 10s));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        // A full 2 s wait would also fit in the 5 s bound, so this line is what proves the signal
        // was noticed during the wait.
        EXPECT_NE(n.node->output().find("Coordinator client shutting down during reconnect"), std::string::npos);
        EXPECT_FALSE(n.backend_up());
    }
    {
        Node n({"--hang-handshake"});
        ASSERT_TRUE(n.dc.process().wait_for_line("handshake held", 30s)) << n.node->output();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(n.interrupt(20s), 0) << n.node->output();
        // A handshake left alone fails after 30 s, so an exit within 8 s means the interrupt ended
        // the attempt instead of waiting for its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
        EXPECT_FALSE(n.backend_up());
    }
}

TEST(ServeCoordinator, AHandshakeThatNeverCompletesFailsAfterThirtySeconds) {
    Node n({"--hang-handshake"});
    ASSERT_TRUE(n.dc.process().wait_for_line("handshake held", 30s)) << n.node->output();
    // Taken when the coordinator reports the held handshake, slightly after the node began it. The
    // measured time can therefore fall a little short of 30 s, hence the lower bound of 28 s.
    const auto held = std::chrono::steady_clock::now();
    const auto failed =
        n.node->wait_for_line("Coordinator connection error: failed to connect to coordinator WebSocket", 45s);
    ASSERT_TRUE(failed) << n.node->output();
    EXPECT_NE(failed->find("Reconnecting in 1s"), std::string::npos) << *failed;
    const auto took = std::chrono::steady_clock::now() - held;
    EXPECT_GE(took, 28s);
    EXPECT_LT(took, 40s);
    // The back-off applies and the next attempt is made.
    EXPECT_TRUE(n.dc.process().wait_for_line("handshake held", 10s)) << n.node->output();
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
}

TEST(ServeCoordinator, AQuietLinkIsPingedAndADeadOneReopened) {
    Node n({}, false);
    const auto url = "ws://" + n.dc.url().substr(7) + "/ws/provider";
    n.launch(url, {}, {"--ping-after", "1", "--dead-link-after", "3"});
    ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << n.node->output();
    // Quiet but alive: the coordinator answers the pings, so the link stays.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(n.node->output().find("Coordinator connection error"), std::string::npos) << n.node->output();
    // The coordinator stops answering: after 3 s of nothing the link is given up and reopened.
    post(n.dc.url() + "/dev/mute");
    const auto dead = n.node->wait_for_line("Coordinator connection error", 15s);
    ASSERT_TRUE(dead) << n.node->output();
    EXPECT_NE(dead->find("Coordinator connection error: nothing heard from the coordinator for 3s. Reconnecting in 1s"),
              std::string::npos)
        << *dead;
    EXPECT_TRUE(n.dc.process().wait_for_line("registered #2", 15s)) << n.node->output();
    // One "Connecting" line for each connection made, the client's.
    ASSERT_TRUE(wait_for_count(*n.node, "Sent registration to coordinator", 2)) << n.node->output();
    EXPECT_EQ(count_of(n.node->output(), "INFO tolvi_provider::coordinator: Connecting to coordinator: " + url + "\n"),
              2u)
        << n.node->output();
    EXPECT_EQ(count_of(n.node->output(), "Connecting to coordinator"), 2u) << n.node->output();
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
}

TEST(ServeCoordinator, InstallEndsServingAndStopsOnInterrupt) {
    Node n({}, false);
    n.box.set("mdm", "enrolled");
    // install serves on the configuration's backend port: the claimed one, not the default 8100,
    // which another program on the machine may hold.
    n.box.write_config(test::node_config(n.backend_port));
    auto env = n.box.environment();
    test::Child install(test::binary().string(),
                        {"install", "--coordinator", "ws://" + n.dc.url().substr(7) + "/ws/provider", "--model",
                         "mlx-community/Qwen3.5-9B-MLX-4bit"},
                        env);
    // The model is already in the cache: no prompt, no download, straight on to serving.
    ASSERT_TRUE(n.dc.process().wait_for_line("registered #1", 30s)) << install.output();
    EXPECT_TRUE(n.backend_up()) << install.output();
    EXPECT_NE(install.output().find("  ✓ Model already downloaded: mlx-community/Qwen3.5-9B-MLX-4bit"),
              std::string::npos);
    EXPECT_NE(install.output().find("║  Provider is online and earning!          ║"), std::string::npos);
    install.kill(SIGINT);
    auto status = install.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << install.output();
    EXPECT_NE(install.output().find("INFO tolvi_provider: Shutting down..."), std::string::npos);
}

TEST(ServeCoordinator, SecureWebSocketWithATestCa) {
    test::TestCa ca("localhost");
    ASSERT_TRUE(ca.ok());
    Node n({}, false);
    // A TLS front for the dev coordinator, with a certificate from the test CA.
    const auto tls_port = test::free_port();
    // socat ends TLS on tls_port and passes plain bytes to the coordinator's host:port. fork lets
    // it take more than one connection, which the node's retries need, and verify=0 means no
    // client certificate is asked for.
    test::Child front("socat", {"OPENSSL-LISTEN:" + std::to_string(tls_port) +
                                    ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + ca.cert() + ",key=" + ca.key(),
                                "TCP:" + n.dc.url().substr(7)});
    // socat gives no line to wait for, so it gets a short pause to open its port.
    std::this_thread::sleep_for(300ms);
    const std::string url = "wss://localhost:" + std::to_string(tls_port) + "/ws/provider";

    // Untrusted: the handshake fails and the node keeps retrying.
    n.launch(url, {"SSL_CERT_FILE=/nonexistent", "SSL_CERT_DIR=/nonexistent"});
    ASSERT_TRUE(n.node->wait_for_line("Coordinator connection error: failed to connect to coordinator WebSocket", 30s))
        << n.node->output();
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();

    // Trusted through the test CA: registered over TLS.
    n.launch(url, {"SSL_CERT_FILE=" + ca.ca()});
    // Any registration number will do, as the point is that a registration gets through the TLS
    // front once the CA is known.
    EXPECT_TRUE(n.dc.process().wait_for_line("registered #", 30s)) << n.node->output();
    EXPECT_EQ(n.interrupt(15s), 0) << n.node->output();
}
