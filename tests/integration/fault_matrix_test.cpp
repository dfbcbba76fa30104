// Faults injected into a running node: its inference server killed under load, the coordinator
// link dropped or left unread, descriptors scarce, slow local clients, malformed coordinator
// frames. Each case ends with the same checks: every request answered by exactly one terminal
// message while its link lived, the node's descriptors and memory back near a baseline taken
// after a warm-up of the same load, and nothing the node started still running once it stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/child.h"
#include "support/http.h"
#include "support/model_cache.h"
#include "support/proc.h"
#include "support/sandbox.h"

using namespace tolvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Answer;
using test::descendants;
using test::describe;
using test::processes;
using test::still_running;
using test::unread_on;
using test::Usage;
using test::usage_of;

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---- A node on the simulated Mac with the fake inference server ----

class Node {
public:
    Node() {
        box_.install_fake_vllm();
        test::add_model(box_.home() / ".cache/huggingface/hub", "mlx-community/Qwen3.5-9B-MLX-4bit", 5 * test::kGiB,
                        R"({"model_type":"qwen3","num_parameters":9000000000})");
        backend_port_ = test::free_port();
    }
    // A case that ended early, or a node that died, leaves no server behind either.
    virtual ~Node() {
        if (!child_) return;
        server();
        for (const auto& p : processes()) {
            if (started_.contains(p.pid) && p.state != 'Z' && p.argv0.ends_with("vllm-mlx")) ::kill(-p.pid, SIGKILL);
        }
    }

    // Runs `serve ARGS --backend-port P`; with `shell_prelude`, through sh -c so that the prelude
    // (a ulimit) applies to the node and what it starts.
    void start(std::vector<std::string> args, std::vector<std::string> env = {},
               const std::string& shell_prelude = "") {
        auto e = box_.environment();
        // ASan keeps freed memory resident in its quarantine (256 MB by default), which would
        // hide what the node itself holds; a small one makes the resident size follow that.
        const char* asan = std::getenv("ASAN_OPTIONS");
        e.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=8");
        e.insert(e.end(), env.begin(), env.end());
        args.insert(args.begin(), "serve");
        args.insert(args.end(), {"--backend-port", std::to_string(backend_port_)});
        if (shell_prelude.empty()) {
            child_ = std::make_unique<test::Child>(test::binary().string(), args, e);
        } else {
            args.insert(args.begin(), {"-c", shell_prelude + " && exec \"$0\" \"$@\"", test::binary().string()});
            child_ = std::make_unique<test::Child>("/bin/sh", args, e);
        }
    }

    test::Sandbox& box() { return box_; }
    unsigned short backend_port() const { return backend_port_; }
    const std::string& log() { return child_->output(); }
    Usage usage() const { return usage_of(child_->pid(), backend_port_); }

    // Reads what the programs under test wrote, so that none of them blocks on a full pipe.
    virtual void pump() { child_->output(); }

    void sleep_pumping(Clock::duration d) {
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            pump();
            std::this_thread::sleep_for(20ms);
        }
    }
    bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            sleep_pumping(50ms);
        }
        return true;
    }
    bool wait_for_log(const std::string& needle, std::size_t times = 1, Clock::duration limit = 20s) {
        return wait_until([&] { return count_of(log(), needle) >= times; }, limit);
    }

    // The inference server running now (0 when none), remembered for the check after the stop and
    // for the clean-up.
    pid_t server() {
        for (const auto& p : descendants(child_->pid())) {
            if (p.argv0.ends_with("vllm-mlx")) {
                started_.insert(p.pid);
                return p.pid;
            }
        }
        return 0;
    }

    // Descriptors and memory once the node has been quiet for a moment.
    Usage settled_usage() {
        sleep_pumping(1s);
        return usage();
    }

    // Waits until the descriptors and memory are back near `base` (4 descriptors, 16 MiB); fails
    // with both when they are not within 15 s. Idle connections to the server are the HTTP
    // client's to keep (at most 64), so they are bounded rather than compared.
    void expect_back_near(const Usage& base) {
        Usage now;
        const bool back = wait_until(
            [&] {
                now = usage();
                return now.fds - now.server_fds <= base.fds - base.server_fds + 4 && now.server_fds <= 64 &&
                       now.rss_kb <= base.rss_kb + 16 * 1024;
            },
            15s);
        EXPECT_TRUE(back) << "baseline " << describe(base) << ", now " << describe(now);
    }

    // Ctrl+C (or `signal`): the node ends with status 0 (so LeakSanitizer found nothing), and
    // every inference server it ran, with its process group, and every other process it started
    // is gone.
    void stop(int signal = SIGINT) {
        server();
        for (const auto& p : descendants(child_->pid())) started_.insert(p.pid);
        child_->kill(signal);
        std::optional<int> status;
        for (const auto until = Clock::now() + 30s; !status && Clock::now() < until;) {
            pump();
            status = child_->wait(100ms);
        }
        ASSERT_TRUE(status) << log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
        std::vector<pid_t> left;
        wait_until([&] { return (left = still_running(started_)).empty(); }, 5s);
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind, the first pid " << left.front();
    }

private:
    test::Sandbox box_;
    unsigned short backend_port_ = 0;
    std::unique_ptr<test::Child> child_;
    std::set<pid_t> started_;
};

// ---- A node joined to the dev coordinator ----

// Fifty clients at once share one client rather than each setting one up.
Answer exchange_http(const std::string& method, const std::string& url, const std::string& body) {
    static const auto client = net::HttpClient::create({.timeout = std::chrono::seconds(120)}).value();
    return test::http(client, method, url, body);
}

int random_between(int low, int high) {
    static std::mt19937 rng(std::random_device{}());
    return std::uniform_int_distribution<int>(low, high)(rng);
}

const std::string kStream =
    R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":true,"messages":[{"role":"user","content":"tell me"}]})";

enum class Outcome { Complete, Error, Other };

// How a streamed answer relayed by the dev coordinator ended: the provider's completion (the
// last event [DONE]), its error (before the first event as the status, after it as an error
// event), or something else.
Outcome outcome_of(const Answer& a) {
    if (a.status == 200 && a.body.ends_with("data: [DONE]\n\n") && count_of(a.body, "data: [DONE]") == 1 &&
        a.body.find("{\"error\"") == std::string::npos) {
        return Outcome::Complete;
    }
    if (a.status >= 400 && a.body.starts_with("{\"error\"")) return Outcome::Error;
    if (a.status == 200 && count_of(a.body, "data: {\"error\"") == 1 && a.body.find("[DONE]") == std::string::npos) {
        return Outcome::Error;
    }
    return Outcome::Other;
}

// What the dev coordinator's output says about requests: the connection each was sent on and
// the terminal messages that came back for it, with the connection each arrived on.
struct Ledger {
    std::map<std::string, int> dispatched;
    std::map<std::string, std::vector<std::pair<int, std::string>>> terminals;
};

Ledger ledger_of(const std::string& out) {
    Ledger l;
    for (const auto& line : test::lines_of(out)) {
        if (line.starts_with("dispatch ")) {
            const auto to = line.find(" to #");
            l.dispatched[line.substr(9, to - 9)] = std::stoi(line.substr(to + 5));
            continue;
        }
        if (!line.starts_with("recv #") || (line.find(R"("type":"inference_complete")") == std::string::npos &&
                                            line.find(R"("type":"inference_error")") == std::string::npos)) {
            continue;
        }
        const auto colon = line.find(": ");
        const auto frame = nlohmann::json::parse(line.substr(colon + 2), nullptr, false);
        if (frame.is_discarded() || !frame.contains("request_id")) continue;
        l.terminals[frame["request_id"].get<std::string>()].emplace_back(std::stoi(line.substr(6, colon - 6)),
                                                                         frame["type"].get<std::string>());
    }
    return l;
}

class CoordinatedNode : public Node {
public:
    explicit CoordinatedNode(std::vector<std::string> env = {}, bool join_now = true) {
        if (join_now) join(std::move(env));
    }
    void join(std::vector<std::string> env = {}, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"--coordinator", "ws://" + dc_.url().substr(7) + "/ws/provider"};
        args.insert(args.end(), options.begin(), options.end());
        start(std::move(args), std::move(env));
    }

    const std::string& coordinator_log() { return dc_.process().output(); }
    void pump() override {
        Node::pump();
        dc_.process().output();
    }

    bool registered(int times = 1, Clock::duration limit = 40s) {
        const bool done = wait_until(
            [&] { return count_of(coordinator_log(), "registered #") >= static_cast<std::size_t>(times); }, limit);
        server();
        return done;
    }

    // A dev endpoint (/dev/drop, /dev/send, ...); its status.
    unsigned control(const std::string& path, const std::string& body = "") {
        auto status = control_later(path, body);
        while (status.wait_for(5ms) != std::future_status::ready) pump();
        return status.get();
    }
    std::future<unsigned> control_later(const std::string& path, std::string body) {
        return std::async(std::launch::async, [url = dc_.url() + path, body = std::move(body)] {
            return exchange_http("POST", url, body).status;
        });
    }

    // `n` chat requests at once through the coordinator.
    std::vector<std::future<Answer>> ask(int n, const std::string& body = kStream) {
        std::vector<std::future<Answer>> pending;
        const auto url = dc_.url() + "/v1/chat/completions";
        for (int i = 0; i < n; ++i) {
            pending.push_back(std::async(std::launch::async, [url, body] { return exchange_http("POST", url, body); }));
        }
        return pending;
    }
    std::vector<Answer> collect(std::vector<std::future<Answer>> pending) {
        std::vector<Answer> answers;
        for (auto& f : pending) {
            while (f.wait_for(20ms) != std::future_status::ready) pump();
            answers.push_back(f.get());
        }
        return answers;
    }
    // One streamed request, asked until it completes.
    bool serves_again(Clock::duration limit) {
        return wait_until([&] { return outcome_of(collect(ask(1)).front()) == Outcome::Complete; }, limit);
    }

    Ledger ledger() { return ledger_of(coordinator_log()); }

    // `n` requests at once, and `fault` at a random moment while they run: once the node has taken
    // a random number of them, and a random part of a stream later. The answers, and that moment.
    std::pair<std::vector<Answer>, std::string> burst_with(int n, const std::function<void()>& fault) {
        const std::string taken_one = "Received inference request: ";
        const auto taken = count_of(log(), taken_one) + static_cast<std::size_t>(random_between(1, n));
        const auto later = std::chrono::milliseconds(random_between(0, 600));
        auto pending = ask(n);
        wait_until([&] { return count_of(log(), taken_one) >= taken; }, 30s);
        sleep_pumping(later);
        fault();
        return {collect(std::move(pending)),
                std::to_string(later.count()) + " ms after the node took request " + std::to_string(taken)};
    }

private:
    test::DevCoordinator dc_;
};

// Every request sent on connection `link` (every request when 0) has exactly one terminal message.
void expect_one_terminal_each(const Ledger& l, int link = 0) {
    std::size_t checked = 0;
    for (const auto& [id, on] : l.dispatched) {
        if (link != 0 && on != link) continue;
        ++checked;
        const auto it = l.terminals.find(id);
        EXPECT_EQ(it == l.terminals.end() ? 0u : it->second.size(), 1u) << id;
    }
    EXPECT_GT(checked, 0u);
}

std::size_t count_outcome(const std::vector<Answer>& answers, Outcome o) {
    return static_cast<std::size_t>(
        std::count_if(answers.begin(), answers.end(), [&](const Answer& a) { return outcome_of(a) == o; }));
}

std::string first_other(const std::vector<Answer>& answers) {
    for (const auto& a : answers) {
        if (outcome_of(a) == Outcome::Other) return std::to_string(a.status) + " " + a.body.substr(0, 400);
    }
    return {};
}

}  // namespace

// The inference server is SIGKILLed while fifty streams run through the coordinator: each request
// still gets exactly one terminal message (an error for those it cut off), the monitor restarts
// the server, and the node serves again.
TEST(FaultMatrix, InferenceServerKilledUnderFiftyStreams) {
    CoordinatedNode n({"FAKE_LLM_TOKENS=20", "FAKE_LLM_DELAY_MS=40"});  // about 1 s a stream
    ASSERT_TRUE(n.registered()) << n.log();
    const auto warm = n.collect(n.ask(50));
    ASSERT_EQ(count_outcome(warm, Outcome::Complete), 50u) << first_other(warm);
    const auto base = n.settled_usage();
    const pid_t first = n.server();
    ASSERT_NE(first, 0);

    const auto [hit, moment] = n.burst_with(50, [&] { EXPECT_EQ(::kill(first, SIGKILL), 0); });
    SCOPED_TRACE("server killed " + moment);
    EXPECT_EQ(count_outcome(hit, Outcome::Other), 0u) << first_other(hit);
    EXPECT_GT(count_outcome(hit, Outcome::Error), 0u);

    ASSERT_TRUE(n.wait_for_log("Backend vllm-mlx restarted successfully", 1, 30s)) << n.log();
    ASSERT_TRUE(n.serves_again(20s)) << n.log();
    const auto after = n.collect(n.ask(10));
    EXPECT_EQ(count_outcome(after, Outcome::Complete), 10u) << first_other(after);
    const pid_t second = n.server();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(count_of(n.log(), "restarted successfully"), 1u) << n.log();

    expect_one_terminal_each(n.ledger());
    n.expect_back_near(base);
    n.stop();
}

// The coordinator drops the connection (no close frame) while fifty streams run: the answers in
// flight are lost with it, the node reconnects once and serves new requests, and no request is
// answered twice across the two connections.
TEST(FaultMatrix, CoordinatorDropsTheLinkUnderFiftyStreams) {
    CoordinatedNode n({"FAKE_LLM_TOKENS=20", "FAKE_LLM_DELAY_MS=40"});
    ASSERT_TRUE(n.registered()) << n.log();
    const auto warm = n.collect(n.ask(50));
    ASSERT_EQ(count_outcome(warm, Outcome::Complete), 50u) << first_other(warm);
    const auto base = n.settled_usage();

    const auto [hit, moment] = n.burst_with(50, [&] { EXPECT_EQ(n.control("/dev/drop"), 200u); });
    SCOPED_TRACE("link dropped " + moment);
    // Each client hears how its request ended: the whole answer, or that the provider left.
    EXPECT_EQ(count_outcome(hit, Outcome::Other), 0u) << first_other(hit);

    ASSERT_TRUE(n.registered(2)) << n.log();
    ASSERT_TRUE(n.serves_again(20s)) << n.log();
    const auto after = n.collect(n.ask(10));
    EXPECT_EQ(count_outcome(after, Outcome::Complete), 10u) << first_other(after);

    const auto ledger = n.ledger();
    expect_one_terminal_each(ledger, 2);
    for (const auto& [id, link] : ledger.dispatched) {
        const auto it = ledger.terminals.find(id);
        if (link == 1 && it != ledger.terminals.end()) {
            EXPECT_EQ(it->second.size(), 1u) << id;
        }
    }
    EXPECT_EQ(count_of(n.log(), "WARN tolvi_provider: Disconnected from coordinator"), 1u) << n.log();
    EXPECT_EQ(count_of(n.coordinator_log(), "registered #"), 2u);
    n.expect_back_near(base);
    n.stop();
}

// A coordinator that stops reading: once the link's socket buffers and the outbound queue are
// full, the request tasks wait and the server's streams are left unread in their sockets, so the
// node's memory stays flat however much the server still has to say; when reading resumes every
// answer completes.
TEST(FaultMatrix, ACoordinatorThatStopsReadingHoldsTheStreamsBack) {
    // Events of about 4 KB, some 8 MB in all: more than the link's socket buffers take in.
    constexpr std::size_t kStreams = 4, kEvents = 500;
    CoordinatedNode n({"FAKE_LLM_TOKENS=" + std::to_string(kEvents), "FAKE_LLM_TEXT=" + std::string(4000, 'w')});
    ASSERT_TRUE(n.registered()) << n.log();
    const auto warm = n.collect(n.ask(kStreams));
    ASSERT_EQ(count_outcome(warm, Outcome::Complete), kStreams) << first_other(warm);
    const auto base = n.settled_usage();

    ASSERT_EQ(n.control("/dev/pause"), 200u);
    const auto relayed_before = count_of(n.coordinator_log(), R"("type":"inference_response_chunk")");
    auto pending = n.ask(kStreams);
    ASSERT_TRUE(n.wait_for_log("Received inference request", 2 * kStreams)) << n.log();
    // Once the socket buffers are full, nothing moves: the server's answers wait unread (their
    // amount stays the same from one look to the next, a second apart) and the node holds no
    // more memory than before.
    std::size_t unread = unread_on(n.backend_port()), unread_later = 0;
    Usage usage = n.usage(), usage_later;
    const bool still = n.wait_until(
        [&] {
            n.sleep_pumping(1s);
            unread_later = std::exchange(unread, unread_on(n.backend_port()));
            usage_later = std::exchange(usage, n.usage());
            return unread == unread_later && unread > (256u << 10);  // not merely yet to start
        },
        15s);
    EXPECT_TRUE(still) << "the server's answers were still being read: " << unread_later << " bytes unread, then "
                       << unread;
    EXPECT_GT(unread, 256u << 10);
    EXPECT_LT(count_of(n.coordinator_log(), R"("type":"inference_response_chunk")") - relayed_before, 16u);
    EXPECT_LT(usage.rss_kb, base.rss_kb + 16 * 1024) << "baseline " << describe(base) << ", held " << describe(usage);
    EXPECT_LT(usage.rss_kb, usage_later.rss_kb + 1024) << describe(usage_later) << ", then " << describe(usage);

    ASSERT_EQ(n.control("/dev/resume"), 200u);
    const auto answers = n.collect(std::move(pending));
    EXPECT_EQ(count_outcome(answers, Outcome::Complete), kStreams) << first_other(answers);
    for (const auto& a : answers) EXPECT_EQ(count_of(a.body, R"("delta":{"content":"w)"), kEvents);
    expect_one_terminal_each(n.ledger());
    n.expect_back_near(base);
    n.stop();
}

namespace {

enum class FrameFate {
    Refused,  // a text frame that is no valid message: logged and dropped
    Answered,  // no valid message, but plainly a request with a readable id: logged, one inference_error 400
    Ignored,  // a binary frame: dropped
    Odd,      // a valid request whose body the server refuses: one inference_error
};

struct BadFrame {
    const char* what;
    FrameFate fate;
    std::function<std::string(const std::string& id)> text;
};

std::string nested(std::size_t depth, char open, char close, const std::string& inner) {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// {"a":{"a":...1...}}
std::string deep_object(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
}

// Every kind of frame a coordinator should never send; `id` makes a request's id unique.
std::vector<BadFrame> bad_frames() {
    const std::string huge(1u << 20, 'x');
    auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
    return {
        {"not JSON", FrameFate::Refused, fixed("not json")},
        {"empty", FrameFate::Refused, fixed("")},
        {"white space", FrameFate::Refused, fixed(" \r\n\t ")},
        {"cut short", FrameFate::Answered,
         [](const std::string& id) { return R"({"type":"inference_request","request_id":")" + id + R"(","body":{)"; }},
        {"an array", FrameFate::Refused, fixed(R"([{"type":"cancel","request_id":"a"}])")},
        {"a string", FrameFate::Refused, fixed(R"("cancel")")},
        {"a number", FrameFate::Refused, fixed("42")},
        {"null", FrameFate::Refused, fixed("null")},
        {"no type", FrameFate::Refused, fixed(R"({"request_id":"a"})")},
        {"type a number", FrameFate::Refused, fixed(R"({"type":7,"request_id":"a"})")},
        {"type null", FrameFate::Refused, fixed(R"({"type":null})")},
        {"unknown type", FrameFate::Refused, fixed(R"({"type":"bogus","request_id":"a"})")},
        {"type in capitals", FrameFate::Refused, fixed(R"({"type":"INFERENCE_REQUEST","request_id":"a","body":{}})")},
        {"request without id", FrameFate::Refused, fixed(R"({"type":"inference_request","body":{}})")},
        {"request id a number", FrameFate::Refused, fixed(R"({"type":"inference_request","request_id":7,"body":{}})")},
        {"request without body", FrameFate::Answered,
         [](const std::string& id) { return R"({"type":"inference_request","request_id":")" + id + R"("})"; }},
        {"request body with a number out of range", FrameFate::Answered,
         [](const std::string& id) {
             return R"({"type":"inference_request","request_id":")" + id + R"(","body":{"n":1e400}})";
         }},
        {"request body with a lone surrogate", FrameFate::Answered,
         [](const std::string& id) {
             return R"({"type":"inference_request","body":{"t":"\ud800"},"request_id":")" + id + R"("})";
         }},
        {"request body 300 deep", FrameFate::Answered,
         [](const std::string& id) {
             return R"({"type":"inference_request","request_id":")" + id + R"(","body":)" + nested(300, '[', ']', "") +
                    "}";
         }},
        {"two request ids", FrameFate::Refused,
         fixed(R"({"type":"inference_request","request_id":"a","request_id":"b","body":{}})")},
        {"cancel without id", FrameFate::Refused, fixed(R"({"type":"cancel"})")},
        {"cancel id an array", FrameFate::Refused, fixed(R"({"type":"cancel","request_id":["a"]})")},
        {"challenge timestamp a number", FrameFate::Refused,
         fixed(R"({"type":"attestation_challenge","nonce":"n","timestamp":1})")},
        {"challenge without nonce", FrameFate::Refused, fixed(R"({"type":"attestation_challenge","timestamp":"1"})")},
        {"arrays 100000 deep", FrameFate::Refused,
         fixed(R"({"type":"cancel","request_id":"a","pad":)" + nested(100000, '[', ']', "") + "}")},
        {"objects 5000 deep", FrameFate::Refused, fixed(deep_object(5000))},
        {"huge type", FrameFate::Refused, fixed(R"({"type":")" + huge + R"("})")},
        {"huge unknown member", FrameFate::Refused, fixed(R"({"type":"bogus","blob":")" + huge + R"("})")},
        {"lone low surrogate", FrameFate::Refused, fixed(R"({"type":"cancel","request_id":"\udc00"})")},
        {"lone high surrogate", FrameFate::Refused, fixed(R"({"type":"cancel","request_id":"\ud800x"})")},
        {"control character in a string", FrameFate::Refused,
         fixed("{\"type\":\"can\x01"
               "cel\",\"request_id\":\"a\"}")},
        {"NUL after the object", FrameFate::Refused,
         fixed(std::string(R"({"type":"cancel","request_id":"a"})") + '\0')},
        {"trailing text", FrameFate::Refused, fixed(R"({"type":"cancel","request_id":"a"} x)")},
        {"two objects", FrameFate::Refused,
         fixed(R"({"type":"cancel","request_id":"a"}{"type":"cancel","request_id":"b"})")},
        {"byte order mark", FrameFate::Refused,
         fixed("\xEF\xBB\xBF"
               R"({"type":"cancel","request_id":"a"})")},
        {"number out of range", FrameFate::Refused, fixed(R"({"type":"bogus","n":1e99999})")},
        {"binary noise", FrameFate::Ignored, fixed("\x01\x02\x03")},
        {"binary invalid UTF-8", FrameFate::Ignored, fixed("\xff\xfe\xfd\xc3\x28")},
        {"binary request", FrameFate::Ignored,
         [](const std::string& id) {
             return R"({"type":"inference_request","request_id":")" + id + R"(","body":{}})";
         }},
        {"body a number", FrameFate::Odd,
         [](const std::string& id) { return R"({"type":"inference_request","request_id":")" + id + R"(","body":5})"; }},
        {"body a string", FrameFate::Odd,
         [](const std::string& id) {
             return R"({"type":"inference_request","request_id":")" + id + R"(","body":"hi"})";
         }},
        {"body an array 250 deep", FrameFate::Odd,
         [](const std::string& id) {
             return R"({"type":"inference_request","request_id":")" + id + R"(","body":)" + nested(250, '[', ']', "") +
                    "}";
         }},
    };
}

}  // namespace

// 500 frames of every malformed kind, then a real request: each bad frame is logged and dropped
// (a binary one dropped), a valid request with a body the server refuses gets its error, the link
// stays up with its heartbeats, and the real request is answered.
TEST(FaultMatrix, FiveHundredMalformedCoordinatorFramesLeaveTheLinkUp) {
    CoordinatedNode n({}, false);
    auto config = test::node_config(8100);
    config.backend.model = "mlx-community/Qwen3.5-9B-MLX-4bit";
    config.backend.continuous_batching = false;
    config.coordinator.heartbeat_interval_secs = 1;
    n.box().write_config(config);
    n.join();
    ASSERT_TRUE(n.registered()) << n.log();
    ASSERT_EQ(count_outcome(n.collect(n.ask(4)), Outcome::Complete), 4u);
    const auto base = n.settled_usage();

    const auto kinds = bad_frames();
    std::size_t refused = 0;
    std::vector<std::string> odd, answered, binary_requests;
    std::vector<std::future<unsigned>> sending;  // eight at a time
    for (std::size_t i = 0; i < 500; ++i) {
        const auto& kind = kinds[i % kinds.size()];
        const std::string id = "odd-" + std::to_string(i);
        const bool binary = kind.fate == FrameFate::Ignored;
        if (kind.fate == FrameFate::Refused || kind.fate == FrameFate::Answered) ++refused;
        if (kind.fate == FrameFate::Odd) odd.push_back(id);
        if (kind.fate == FrameFate::Answered) answered.push_back(id);
        if (binary) binary_requests.push_back(id);
        if (sending.size() == 8) {
            for (auto& s : sending) {
                while (s.wait_for(5ms) != std::future_status::ready) n.pump();
                EXPECT_EQ(s.get(), 200u);
            }
            sending.clear();
        }
        sending.push_back(n.control_later(binary ? "/dev/send-binary" : "/dev/send", kind.text(id)));
    }
    for (auto& s : sending) {
        while (s.wait_for(5ms) != std::future_status::ready) n.pump();
        EXPECT_EQ(s.get(), 200u);
    }
    const std::string refusal = "WARN tolvi_provider::coordinator: Failed to parse coordinator message: ";
    EXPECT_TRUE(n.wait_for_log(refusal, refused, 30s)) << count_of(n.log(), refusal) << " of " << refused;

    // The link lives on: a real request is answered and the heartbeats go on.
    const auto heartbeats = count_of(n.coordinator_log(), R"("type":"heartbeat")");
    const auto real = n.collect(n.ask(1));
    EXPECT_EQ(outcome_of(real.front()), Outcome::Complete) << real.front().body;
    EXPECT_TRUE(
        n.wait_until([&] { return count_of(n.coordinator_log(), R"("type":"heartbeat")") >= heartbeats + 2; }, 10s));
    EXPECT_EQ(count_of(n.log(), refusal), refused);
    EXPECT_EQ(count_of(n.log(), "Disconnected from coordinator"), 0u);
    EXPECT_EQ(count_of(n.coordinator_log(), "registered #"), 1u);
    EXPECT_EQ(count_of(n.coordinator_log(), "provider disconnected"), 0u);

    // A binary frame is never taken for a request; each valid request is answered once.
    for (const auto& id : binary_requests)
        EXPECT_EQ(n.log().find("Received inference request: " + id + "\n"), std::string::npos);
    const auto ledger = n.ledger();
    expect_one_terminal_each(ledger);
    for (const auto& id : odd) {
        const auto it = ledger.terminals.find(id);
        ASSERT_NE(it, ledger.terminals.end()) << id;
        ASSERT_EQ(it->second.size(), 1u) << id;
        EXPECT_EQ(it->second.front().second, "inference_error") << id;
    }
    // A request that could not be decoded but names itself is answered, once, as the client's
    // mistake.
    ASSERT_FALSE(answered.empty());
    for (const auto& id : answered) {
        const auto it = ledger.terminals.find(id);
        ASSERT_NE(it, ledger.terminals.end()) << id;
        ASSERT_EQ(it->second.size(), 1u) << id;
        const std::string& out = n.coordinator_log();
        const auto at = out.find(R"({"type":"inference_error","request_id":")" + id +
                                 R"(","error":"invalid inference request: )");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_NE(out.substr(at, out.find('\n', at) - at).find(R"(,"status_code":400})"), std::string::npos) << id;
    }
    // What came from outside reaches the log escaped: no control character but the line ends.
    EXPECT_EQ(std::count_if(n.log().begin(), n.log().end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }),
              0);
    n.expect_back_near(base);
    n.stop();
}

// ---- The local API (serve --local) ----

namespace {

// Everything read until the peer closes the connection; nothing when it is still open after `limit`.
std::optional<std::string> read_to_close(int fd, Clock::duration limit) {
    std::string got;
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[16384];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;  // closed, or reset
        got.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// One request on a connection of its own that the server closes after answering; nothing when
// it was still open after `limit`, "" when it could not connect or closed without a word.
std::optional<std::string> exchange(unsigned short port, const std::string& request, Clock::duration limit = 60s) {
    const int fd = test::connected_socket(port);
    if (fd < 0) return "";
    auto answer = ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())
                      ? read_to_close(fd, limit)
                      : std::optional<std::string>("");
    ::close(fd);
    return answer;
}

std::string chat_request(const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kLocalStream = chat_request(R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");

// A streamed answer that went through whole: the head, the events, [DONE] and the last chunk.
bool served(const std::optional<std::string>& answer) {
    return answer && answer->starts_with("HTTP/1.1 200 OK\r\n") && answer->find("data: [DONE]") != std::string::npos &&
           answer->ends_with("0\r\n\r\n");
}

// Turned away whole: closed without a byte, or a complete error answer.
bool refused(const std::optional<std::string>& answer) {
    if (!answer) return false;
    if (answer->empty()) return true;
    const auto head_end = answer->find("\r\n\r\n");
    if (!answer->starts_with("HTTP/1.1 5") || head_end == std::string::npos) return false;
    const auto length = answer->find("Content-Length: ");
    return length != std::string::npos && length < head_end &&
           answer->size() - head_end - 4 == std::stoul(answer->substr(length + 16));
}

class LocalNode : public Node {
public:
    explicit LocalNode(std::vector<std::string> env = {}, const std::string& shell_prelude = "",
                       const std::vector<std::string>& options = {})
        : port_(test::free_port()) {
        std::signal(SIGPIPE, SIG_IGN);  // a client the node dropped must not end the test
        std::vector<std::string> args{"--local", "--port", std::to_string(port_)};
        args.insert(args.end(), options.begin(), options.end());
        start(std::move(args), std::move(env), shell_prelude);
    }
    unsigned short port() const { return port_; }
    bool listening() {
        const bool done = wait_for_log("Local API server listening on", 1, 40s);
        server();
        return done;
    }

    // `n` clients at once, each with `request` on its own connection; their answers in order.
    std::vector<std::optional<std::string>> clients(std::size_t n, const std::string& request,
                                                    Clock::duration limit = 60s) {
        std::vector<std::optional<std::string>> answers(n);
        std::atomic<std::size_t> done{0};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                answers[i] = exchange(port_, request, limit);
                ++done;
            });
        }
        wait_until([&] { return done == n; }, limit + 10s);
        for (auto& t : threads) t.join();
        return answers;
    }

private:
    unsigned short port_;
};

}  // namespace

// 200 clients at once against a node allowed 64 descriptors: what it cannot take it turns away
// whole or keeps waiting until it can, the rest are served, and once the load is gone it serves
// again with the inference server it had (a failed health check under the load must not count
// as an unhealthy server).
TEST(FaultMatrix, TwoHundredLocalClientsWithSixtyFourDescriptors) {
    // Out of descriptors, UBSan reports every dynamic type it has not cached as invalid (it probes
    // the object through a pipe it cannot open). That report is the sanitizer's, not the node's
    // doing: here it does not end the node (vptr reports are built recoverable), and at the end
    // every report must be that one.
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    // The soft limit only: the server raises its own, as real ones do.
    LocalNode n({"FAKE_LLM_DELAY_MS=100", std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "") + ":halt_on_error=0"},
                "ulimit -S -n 64");  // about 1 s an answer
    ASSERT_TRUE(n.listening()) << n.log();
    for (const auto& a : n.clients(10, kLocalStream)) ASSERT_TRUE(served(a)) << a.value_or("<open>");
    const auto base = n.settled_usage();
    const pid_t server = n.server();
    ASSERT_NE(server, 0);

    const auto answers = n.clients(200, kLocalStream);
    std::size_t ok = 0, turned_away = 0;
    for (const auto& a : answers) {
        ok += served(a);
        turned_away += refused(a);
        EXPECT_TRUE(served(a) || refused(a)) << a.value_or("<still open after 60 s>").substr(0, 300);
    }
    EXPECT_GE(ok, 20u) << turned_away << " turned away";
    RecordProperty("served", static_cast<int>(ok));
    RecordProperty("turned_away", static_cast<int>(turned_away));

    // The load is gone: served again, by the same server, never restarted meanwhile.
    EXPECT_TRUE(n.wait_until([&] { return served(exchange(n.port(), kLocalStream)); }, 10s)) << n.log();
    EXPECT_EQ(n.server(), server);
    EXPECT_EQ(count_of(n.log(), "Restarting backend"), 0u) << n.log();
    n.expect_back_near(base);
    n.stop();
    for (const auto& line : test::lines_of(n.log())) {
        if (line.find("runtime error:") != std::string::npos) {
            EXPECT_NE(line.find("which does not point to an object of type"), std::string::npos) << line;
        }
    }
    const auto reports = count_of(n.log(), "runtime error:");
    EXPECT_EQ(count_of(n.log(), "note: object has invalid vptr"), reports) << n.log();
    EXPECT_EQ(count_of(n.log(), "<memory cannot be printed>"), reports) << n.log();
}

// Slow clients on the local API: heads sent a byte a second and bodies that never finish are held
// while other clients are served at their usual pace; a trickling head is dropped at the 30 s head
// deadline without an answer. (The 60 s idle limit for a body is left to the local API's own tests,
// which shorten it.)
TEST(FaultMatrix, SlowLocalClientsAreHeldWhileOthersAreServed) {
    LocalNode n;
    ASSERT_TRUE(n.listening()) << n.log();
    for (const auto& a : n.clients(10, kLocalStream)) ASSERT_TRUE(served(a)) << a.value_or("<open>");
    const auto base = n.settled_usage();

    // 62 bytes at one a second: never whole within the deadline.
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nUser-Agent: one-byte-a-second\r\n\r\n";
    const std::string partial =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"messages\":";
    struct Slow {
        int fd;
        std::optional<Clock::duration> closed_after;
        std::string answer;
    };
    std::vector<Slow> trickling, stalled;
    for (int i = 0; i < 20; ++i) {
        trickling.push_back({test::connected_socket(n.port()), std::nullopt, {}});
        stalled.push_back({test::connected_socket(n.port()), std::nullopt, {}});
        ASSERT_GE(trickling.back().fd, 0);
        ASSERT_GE(stalled.back().fd, 0);
        ASSERT_EQ(::send(stalled.back().fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    }
    // Whatever arrived on a slow connection, and when it closed.
    const auto started = Clock::now();
    auto look = [&](Slow& s) {
        for (pollfd p{s.fd, POLLIN, 0}; !s.closed_after && ::poll(&p, 1, 0) > 0;) {
            char buf[4096];
            const auto got = ::recv(s.fd, buf, sizeof buf, 0);
            if (got <= 0) s.closed_after = Clock::now() - started;
            if (got > 0) s.answer.append(buf, static_cast<std::size_t>(got));
        }
    };

    std::vector<Clock::duration> took;
    for (std::size_t sent = 0; Clock::now() - started < 34s;) {
        const auto second = static_cast<std::size_t>((Clock::now() - started) / 1s);
        for (; sent <= second && sent < head.size(); ++sent) {
            for (auto& t : trickling) {
                if (!t.closed_after) (void)::send(t.fd, head.data() + sent, 1, 0);
            }
        }
        // Ten other clients every eight seconds, each answered in its usual time.
        if (second % 8 == 2 && took.size() == second / 8) {
            const auto asked = Clock::now();
            auto answers = n.clients(10, kLocalStream, 10s);
            took.push_back(Clock::now() - asked);
            for (const auto& a : answers) EXPECT_TRUE(served(a)) << a.value_or("<open>");
        }
        for (auto& t : trickling) look(t);
        for (auto& s : stalled) look(s);
        n.sleep_pumping(100ms);
    }
    EXPECT_EQ(took.size(), 4u);
    for (const auto& t : took) EXPECT_LT(t, 5s);
    for (const auto& t : trickling) {
        ASSERT_TRUE(t.closed_after) << "a trickling head was still held after 34 s";
        EXPECT_GE(*t.closed_after, 29s);
        EXPECT_TRUE(t.answer.empty()) << t.answer;
    }
    for (const auto& s : stalled) EXPECT_FALSE(s.closed_after) << "a stalled body was dropped before the idle limit";
    for (const auto& s : trickling) ::close(s.fd);
    for (const auto& s : stalled) ::close(s.fd);

    EXPECT_TRUE(served(exchange(n.port(), kLocalStream)));
    n.expect_back_near(base);
    n.stop();
}

// SIGTERM, or a pause, at a random moment while a host tool is slow to answer: the pause watch's
// pmset, or the csrutil of an attestation challenge's answer. Whatever the moment, the node ends
// with status 0 and leaves nothing running: the task waiting for the tool is gone by the time the
// tool answers, and its answer is dropped.
TEST(FaultMatrix, SignalsAndPausesAtRandomMomentsDuringSlowTools) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("pause watch, round " + std::to_string(round));
        LocalNode n({}, "", {"--pause-on-battery", "--check-every", "1"});
        n.box().set("pmset.delay", "0.3");
        ASSERT_TRUE(n.listening()) << n.log();
        n.sleep_pumping(std::chrono::milliseconds(random_between(0, 1300)));
        n.stop(SIGTERM);
        EXPECT_EQ(n.log().find("terminate called"), std::string::npos) << n.log();
    }
    for (int round = 0; round < 6; ++round) {
        const bool pause = round % 2 == 1;
        SCOPED_TRACE(std::string(pause ? "pause" : "SIGTERM") + " during a challenge, round " + std::to_string(round));
        CoordinatedNode n({}, false);
        n.join({}, {"--pause-on-battery", "--check-every", "1"});
        ASSERT_TRUE(n.registered()) << n.log();
        n.box().set("csrutil.delay", "2");
        EXPECT_EQ(n.control("/dev/challenge?nonce=r&timestamp=1"), 200u);
        ASSERT_TRUE(n.wait_for_log("Received attestation challenge")) << n.log();
        n.sleep_pumping(std::chrono::milliseconds(random_between(0, 1500)));
        if (pause) {
            n.box().set("power", "battery");
            ASSERT_TRUE(n.wait_for_log("Pausing: ", 1, 20s)) << n.log();
            // The dropped answer's tool ends while the node is paused.
            n.sleep_pumping(2s);
        }
        n.stop(SIGTERM);
        EXPECT_EQ(n.log().find("terminate called"), std::string::npos) << n.log();
    }
}
