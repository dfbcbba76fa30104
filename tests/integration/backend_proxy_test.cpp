// The backend process, its manager, and the inference proxy against the fake inference server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "backend/manager.h"
#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "proxy/proxy.h"
#include "support/child.h"
#include "support/raw_server.h"
#include "support/sim_env.h"

using namespace tolvi;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs a task on a small multi-threaded runtime and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
    // Each runtime stays until the program ends: a blocking-pool job (the SIP check) may still
    // hold its executor for a moment after it handed its result back.
    static std::vector<std::unique_ptr<asio::io_context>> runtimes;
    auto& io = *runtimes.emplace_back(std::make_unique<asio::io_context>());
    // On a strand, as the node runs its tasks (see main.cpp).
    auto future = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    auto result = future.get();
    io.stop();
    for (auto& t : threads) t.join();
    return result;
}

// PATH with "vllm-mlx" being the fake inference server, before the stand-ins.
struct FakeVllm {
    explicit FakeVllm(const test::SimEnv& sim) : dir(sim.root() / "vllm-bin") {
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(test::tool("fake-inference-server"), dir / "vllm-mlx");
    }
    std::filesystem::path dir;
};

// A fake server started directly, for the proxy.
struct FakeServer {
    explicit FakeServer(std::vector<std::string> env = {})
        : port(test::free_port()),
          child(test::tool("fake-inference-server").string(), {"--model", "m", "--port", std::to_string(port)}, env) {
        ready = child.wait_for_line("listening on").has_value();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    unsigned short port;
    test::Child child;
    bool ready = false;
};

std::string describe(const protocol::ProviderMessage& m) {
    if (auto* c = std::get_if<protocol::InferenceResponseChunk>(&m)) return "chunk " + c->data;
    if (auto* d = std::get_if<protocol::InferenceComplete>(&m)) {
        return "complete " + std::to_string(d->usage.prompt_tokens) + "/" + std::to_string(d->usage.completion_tokens);
    }
    if (auto* e = std::get_if<protocol::InferenceError>(&m))
        return "error " + std::to_string(e->status_code) + " " + e->error;
    return "other";
}

// Runs one request through the proxy and returns what it queued.
std::vector<std::string> proxied(const std::string& body, const std::string& backend_url,
                                 std::chrono::milliseconds stall = 300s) {
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto [tx, rx] = runtime::Queue<protocol::ProviderMessage>::make(co_await asio::this_coro::executor, 64);
        // gcc12-coroutine: the aggregate is built outside the co_await statement.
        proxy::Target target{backend_url, "m", stall};
        co_await proxy::handle_inference_request("r1", protocol::Json::parse(body), std::move(target), std::move(tx));
        std::vector<std::string> out;
        while (auto m = co_await rx.receive()) {
            out.push_back(describe(*m));
        }
        co_return out;
    }());
}

const std::string kStream = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"one two three"}]})";
const std::string kPlain = R"({"model":"m","messages":[{"role":"user","content":"one two three"}]})";

}  // namespace

TEST(Proxy, StreamedAnswersAreRelayedLineByLine) {
    test::SimEnv sim;
    struct Case {
        std::vector<std::string> env;
    };
    for (const auto& env : std::vector<std::vector<std::string>>{{},
                                                                 {"FAKE_LLM_CHUNKING=byte"},
                                                                 {"FAKE_LLM_CHUNKING=split-utf8", "FAKE_LLM_CRLF=1"},
                                                                 {"FAKE_LLM_COMMENT=1", "FAKE_LLM_CHUNKING=all"}}) {
        FakeServer fake(env);
        ASSERT_TRUE(fake.ready);
        const auto out = proxied(kStream, fake.url());
        const std::string label = env.empty() ? "default" : env.front();
        // 8 content deltas, then the completion with the reported usage: the usage-only payload
        // came because the node asked for it, so it is not relayed.
        ASSERT_EQ(out.size(), 9u) << label;
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(out[i].starts_with("chunk data: {")) << label << out[i];
            EXPECT_EQ(out[i].find('\r'), std::string::npos);
            EXPECT_EQ(out[i].find("\xEF\xBF\xBD"), std::string::npos) << label << ": a split character was broken";
        }
        EXPECT_NE(out[1].find("h\xc3\xa9llo"), std::string::npos) << label << out[1];
        EXPECT_EQ(out[8], "complete 3/8") << label;
    }
}

TEST(Proxy, UsageCountingEndingsAndErrors) {
    test::SimEnv sim;
    struct Case {
        std::vector<std::string> env;
        std::string body;
        std::vector<std::string> expect_tail;
        std::size_t size;
    };
    const Case cases[] = {
        // Without usage: one completion token per delta, no prompt count.
        {{"FAKE_LLM_NO_USAGE=1", "FAKE_LLM_TOKENS=3"}, kStream, {"complete 0/3"}, 4},
        // Without [DONE] the answer broke off, however cleanly the body ended.
        {{"FAKE_LLM_NO_DONE=1", "FAKE_LLM_TOKENS=2"},
         kStream,
         {"error 502 the inference server's answer broke off: the stream ended without data: [DONE]"},
         3},
        {{"FAKE_LLM_ERROR_STATUS=429", "FAKE_LLM_ERROR_BODY=slow down"}, kStream, {"error 429 slow down"}, 1},
        {{"FAKE_LLM_ERROR_STATUS=503", "FAKE_LLM_ERROR_BODY=busy"}, kPlain, {"error 503 busy"}, 1},
        // Not streamed: the answer's body as one chunk, then the usage.
        {{}, kPlain, {"complete 3/8"}, 2},
        {{"FAKE_LLM_NO_USAGE=1"}, kPlain, {"complete 0/0"}, 2},
        // "stream" must be the literal true.
        {{}, R"({"model":"m","stream":"true","messages":[]})", {"complete 0/8"}, 2},
        // The server dies mid-stream: the relayed chunks, then one error.
        {{"FAKE_LLM_DIE_AFTER=2"}, kStream, {"error 500 error reading SSE chunk"}, 3},
    };
    for (const auto& c : cases) {
        FakeServer fake(c.env);
        ASSERT_TRUE(fake.ready);
        const auto out = proxied(c.body, fake.url());
        const std::string label = c.env.empty() ? c.body : c.env.front();
        ASSERT_EQ(out.size(), c.size) << label << ": " << (out.empty() ? "" : out.back());
        EXPECT_EQ(out.back(), c.expect_tail.back()) << label;
        if (c.body != kStream && out.size() == 2) {
            // The body exactly as the server sent it: a whole chat.completion object.
            EXPECT_TRUE(out[0].starts_with("chunk {")) << out[0];
            EXPECT_NE(out[0].find(R"("object":"chat.completion")"), std::string::npos) << out[0];
            EXPECT_TRUE(out[0].ends_with("}")) << out[0];
        }
    }

    std::string gone;
    {
        FakeServer fake;
        gone = fake.url();
    }
    EXPECT_EQ(proxied(kStream, gone),
              std::vector<std::string>{"error 500 failed to send streaming request to backend"});
    EXPECT_EQ(proxied(kPlain, gone), std::vector<std::string>{"error 500 failed to send request to backend"});

    sim.set("sip", "disabled");
    FakeServer fake;
    EXPECT_EQ(proxied(kStream, fake.url()),
              std::vector<std::string>{"error 503 provider security check failed: SIP disabled"});
}

// Streams shaped as a server may shape them, scripted byte for byte: the answer ends at [DONE]
// whatever follows it, "data:" needs no space, and the server's counts are taken only when sane.
TEST(Proxy, AnswersEndAtDoneAndCountsAreChecked) {
    test::SimEnv sim;
    const auto chunk = [](const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string a = R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})";
    const std::string b = R"({"choices":[{"index":0,"delta":{"content":"b"},"finish_reason":null}]})";
    const auto usage = [](const std::string& completion) {
        return R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":)" + completion + "}}";
    };
    struct Case {
        std::string label;
        std::vector<test::RawServer::Piece> pieces;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"data lines without the space",
         {{head + chunk("data:" + a + "\n\n") + chunk("data:" + usage("1") + "\n\n") + chunk("data:[DONE]\n\n") +
           "0\r\n\r\n"}},
         {"chunk data: " + a, "complete 3/1"}},
        {"[DONE], then the body stays open",
         {{head + chunk("data: " + a + "\n\n") + chunk("data: [DONE]\n\n")}, {""}},
         {"chunk data: " + a, "complete 0/1"}},
        {"events after [DONE]",
         {{head + chunk("data: " + a + "\n\ndata: [DONE]\n\n") + chunk("data: " + b + "\n\n") +
           chunk("data: " + usage("9") + "\n\n") + "0\r\n\r\n"}},
         {"chunk data: " + a, "complete 0/1"}},
        {"a count that would wrap the totals",
         {{head + chunk("data: " + a + "\n\n") + chunk("data: " + usage("18446744073709551615") + "\n\n") +
           chunk("data: [DONE]\n\n") + "0\r\n\r\n"}},
         {"chunk data: " + a, "complete 3/1"}},
    };
    for (const auto& c : cases) {
        test::RawServer server(c.pieces);
        std::string base = server.url();
        base.pop_back();  // the proxy appends its own path to the server's base URL
        const auto completed = metrics::node().completion_tokens.value();
        EXPECT_EQ(proxied(kStream, base, 20s), c.out) << c.label;
        EXPECT_EQ(metrics::node().completion_tokens.value() - completed, 1u) << c.label;
    }
}

TEST(Backend, StartHealthStopAndArguments) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    const auto port = test::free_port();
    backend::VllmMlxBackend b("mlx-community/Tiny", port, false);
    EXPECT_EQ(b.args(), (std::vector<std::string>{"serve", "mlx-community/Tiny", "--port", std::to_string(port),
                                                  "--host", "127.0.0.1"}));
    EXPECT_EQ(backend::debug_list({"serve", "a\"b"}), R"(["serve", "a\"b"])");
    EXPECT_EQ(b.base_url(), "http://127.0.0.1:" + std::to_string(port));

    const auto result = run([&]() -> asio::awaitable<std::string> {
        std::string seen;
        auto stopped_early = co_await b.stop();  // never started: nothing to do
        seen += stopped_early ? "stop-ok " : "stop-failed ";
        auto started = co_await b.start();
        seen += started ? "started " : started.error().message() + " ";
        auto again = co_await b.start();
        seen += again ? "twice " : again.error().message() + " ";
        bool healthy = false;
        for (int i = 0; i < 100 && !healthy; ++i) {
            healthy = co_await b.health();
            if (!healthy)
                co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
        }
        seen += healthy ? "healthy " : "unhealthy ";
        co_await b.stop();
        seen += (co_await b.health()) ? "still-up" : "down";
        co_return seen;
    }());
    EXPECT_EQ(result, "stop-ok started vllm-mlx backend is already running healthy down");

    // mlx-lm is run as python3 -m mlx_lm.server, which the simulated module turns into the fake server.
    test::ScopedEnv modules("PYTHONPATH", (test::source_dir() / "sim" / "python").string());
    test::ScopedEnv fake("TOLVI_FAKE_INFERENCE_SERVER", test::tool("fake-inference-server").string());
    backend::MlxLmBackend lm("mlx-community/Tiny", test::free_port());
    const auto twice = run([&]() -> asio::awaitable<std::string> {
        auto started = co_await lm.start();
        if (!started) co_return started.error().message();
        auto again = co_await lm.start();
        co_await lm.stop();
        co_return again ? "twice" : again.error().message();
    }());
    EXPECT_EQ(twice, "mlx-lm backend is already running");

    test::ScopedEnv nowhere("PATH", sim.path_with_only({}));
    backend::VllmMlxBackend missing("m", port, true);
    const auto error = run([&]() -> asio::awaitable<std::string> {
        auto r = co_await missing.start();
        co_return r ? "started" : r.error().message();
    }());
    EXPECT_EQ(error, "vllm-mlx binary not found on PATH. Install it with: pip install vllm-mlx");
}

// Whatever the server writes, its later lines still reach the log: bytes that are not UTF-8 are
// replaced, a line over 1 MiB is cut there, and reading goes on to the end.
TEST(Backend, ServerOutputIsForwardedWhateverItHolds) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    const std::size_t limit = 1u << 20;
    const auto output = sim.root() / "server-output";
    test::write(output, "first line\nbad \xff byte\r\n\x1b[31mred\x1b[0m\tsecond\x07 column\rredrawn\r\n" +
                            std::string(2 * limit + 5, 'x') + "\n" + std::string(limit, 'y') +
                            "\nafter the long ones\nlast without a line feed");
    test::ScopedEnv stderr_file("FAKE_LLM_STDERR_FILE", output.string());
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    const bool healthy = run([&]() -> asio::awaitable<bool> {
        backend::VllmMlxBackend b("m", test::free_port(), false);
        if (!co_await b.start()) co_return false;
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = co_await b.health();
            if (!up)
                co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
        }
        // Stopping reads the output to its end: the last line is logged by the time it returns.
        co_await b.stop();
        co_return up;
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(healthy);
    // Control characters reach the log escaped, tabs as they are.
    for (const std::string line : {"vllm_mlx: first line\n", "vllm_mlx: bad \xEF\xBF\xBD byte\n",
                                   "vllm_mlx: \\x1b[31mred\\x1b[0m\tsecond\\x07 column\\rredrawn\n",
                                   "vllm_mlx: after the long ones\n", "vllm_mlx: last without a line feed\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("vllm_mlx: " + std::string(limit, 'x') + "\n"), std::string::npos);
    // No longer run of the line survives (counted in one pass: searching for a 1 MiB needle in
    // a 1 MiB run takes quadratic time).
    std::size_t longest = 0, run_length = 0;
    for (const char c : out) {
        run_length = c == 'x' ? run_length + 1 : 0;
        longest = std::max(longest, run_length);
    }
    EXPECT_EQ(longest, limit);
    EXPECT_NE(out.find("vllm_mlx: " + std::string(limit, 'y') + "\n"), std::string::npos);
}

TEST(Backend, StoppingTheServerStopsItsWorkersToo) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    const auto pidfile = sim.root() / "worker.pid";
    test::ScopedEnv worker("FAKE_LLM_WORKER_PIDFILE", pidfile.string());
    // "" when the process is gone, else its state letters (a zombie, "Z", is gone too).
    auto state = [](const std::string& pid) {
        auto out = platform::run("ps", {"-o", "stat=", "-p", pid});
        return out ? out->out : std::string("?");
    };
    backend::VllmMlxBackend b("m", test::free_port(), false);
    std::string while_running;
    const bool ok = run([&]() -> asio::awaitable<bool> {
        if (!co_await b.start()) co_return false;
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = co_await b.health();
            if (!up)
                co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
        }
        while_running = state(std::string(text::trim(test::read(pidfile))));
        co_await b.stop();
        co_return up;
    }());
    ASSERT_TRUE(ok);
    const std::string pid(text::trim(test::read(pidfile)));
    EXPECT_FALSE(while_running.empty() || while_running.starts_with("Z")) << "the worker never ran: " << while_running;
    const auto after = state(pid);
    EXPECT_TRUE(after.empty() || after.starts_with("Z")) << "worker " << pid << " outlived its server: " << after;
}

TEST(Backend, ServerThatIgnoresSigtermIsKilled) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    test::ScopedEnv stubborn("FAKE_LLM_IGNORE_SIGTERM", "1");
    backend::VllmMlxBackend b("m", test::free_port(), false);
    b.set_stop_grace(300ms);
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    const auto took = run([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        EXPECT_TRUE(co_await b.start());
        for (int i = 0; i < 100 && !(co_await b.health()); ++i) {
            co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
        }
        const auto start = std::chrono::steady_clock::now();
        co_await b.stop();
        co_return std::chrono::steady_clock::now() - start;
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_NE(out.find("WARN tolvi_provider::backend: vllm-mlx did not exit within 0s, sending SIGKILL"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO tolvi_provider::backend: vllm-mlx stopped"), std::string::npos) << out;
}

// Until `done()`, or false after `limit`.
asio::awaitable<bool> within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await asio::steady_timer(ex, 20ms).async_wait(asio::use_awaitable);
    }
    co_return true;
}

// A failed check of a server busy with an answer costs neither the server nor the answer; only
// checks failed three times in a row get it restarted.
TEST(BackendManager, MonitorRestartsAServerOnlyAfterFailedChecksInARow) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    const auto flag = sim.root() / "unhealthy";
    test::ScopedEnv health("FAKE_LLM_HEALTH_FILE", flag.string());
    test::ScopedEnv slow("FAKE_LLM_DELAY_MS", "250");  // a stream of 8 tokens takes 2 s
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    auto& node = metrics::node();
    const auto restarts = node.backend_restarts.value();
    // Which step failed, if any.
    const std::string failed = run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        backend::BackendManager manager(ex, std::make_unique<backend::VllmMlxBackend>("m", test::free_port(), false),
                                        200ms);
        if (!co_await manager.start()) co_return "start";
        const auto url = co_await manager.base_url();
        // gcc12-coroutine: the lambdas are built outside the co_await statements.
        const auto up = [&] { return node.backend_up.value() == 1; };
        const auto down = [&] { return node.backend_up.value() == 0; };
        const auto restarted = [&] { return node.backend_restarts.value() == restarts + 1; };
        if (!co_await within(5s, up)) co_return "up";

        // One failed check while a stream is being answered.
        const auto client = net::HttpClient::create().value();
        net::Request request;
        request.method = "POST";
        request.url = url + "/v1/chat/completions";
        request.body = R"({"stream":true,"messages":[]})";
        auto response = co_await client.send(std::move(request));
        if (!response) co_return "stream";
        test::write(flag, "");
        const bool failed_once = co_await within(5s, down);
        std::filesystem::remove(flag);
        if (!failed_once) co_return "down";
        auto body = co_await response->read_all();
        if (!body || !body->ends_with("data: [DONE]\n\n")) co_return "answer";
        if (!co_await within(5s, up)) co_return "up again";
        if (node.backend_restarts.value() != restarts) co_return "restarted after one check";

        // Failing for longer: restarted, and the new server answers.
        test::write(flag, "");
        const bool was_restarted = co_await within(10s, restarted);
        std::filesystem::remove(flag);
        if (!was_restarted) co_return "not restarted";
        if (!co_await within(10s, up)) co_return "back";
        co_await manager.stop();
        co_return std::string();
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, "") << out;
    EXPECT_NE(out.find("WARN tolvi_provider::backend: Backend vllm-mlx failed a health check (1 of 3 in a row "
                       "before a restart)\n"),
              std::string::npos)
        << out;
    const auto second = out.find("(2 of 3 in a row before a restart)\n");
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find("WARN tolvi_provider::backend: Backend vllm-mlx health check failed\n", second),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("(3 of 3"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO tolvi_provider::backend: Restarting backend in 1s"), std::string::npos);
    EXPECT_NE(out.find("INFO tolvi_provider::backend: Backend vllm-mlx restarted successfully"), std::string::npos);
    EXPECT_NE(out.find("INFO tolvi_provider::backend: Backend health monitor shutting down"), std::string::npos);
}

TEST(BackendManager, ACrashedServerIsRestartedAndGivenItsLoadTime) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    // Every server takes 1.5 s to load and ends at once when a streamed answer starts.
    test::ScopedEnv slow("FAKE_LLM_STARTUP_MS", "1500");
    test::ScopedEnv fragile("FAKE_LLM_DIE_AFTER", "0");
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    const auto ok = run([&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        backend::BackendManager manager(ex, std::make_unique<backend::VllmMlxBackend>("m", test::free_port(), false),
                                        100ms, 20s);
        if (!co_await manager.start(false)) co_return false;
        const auto url = co_await manager.base_url();
        auto healthy_within = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < deadline) {
                const bool up = co_await backend::check_health(url);
                if (up) co_return true;
                co_await asio::steady_timer(ex, 50ms).async_wait(asio::use_awaitable);
            }
            co_return false;
        };
        bool fine = co_await healthy_within(10s);
        manager.start_monitor();
        const auto client = net::HttpClient::create().value();
        for (int crash = 0; crash < 2 && fine; ++crash) {
            net::Request request;
            request.method = "POST";
            request.url = url + "/v1/chat/completions";
            request.body = R"({"stream":true,"messages":[]})";
            (void)co_await client.send(std::move(request));
            // Found dead, restarted after 1 s, loading 1.5 s while checked every 100 ms.
            co_await asio::steady_timer(ex, 500ms).async_wait(asio::use_awaitable);
            fine = co_await healthy_within(15s);
            // The delay goes back to 1 s when the monitor's own check passes, which may come after
            // ours: the next crash must wait for it.
            for (int i = 0; i < 200 && fine && metrics::node().backend_up.value() != 1; ++i) {
                co_await asio::steady_timer(ex, 50ms).async_wait(asio::use_awaitable);
            }
            co_await asio::steady_timer(ex, 300ms).async_wait(asio::use_awaitable);
        }
        co_await manager.stop();
        co_return fine;
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << out;
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    // Each crash is seen once: as the exit, or as a failed check while the process was ending.
    EXPECT_EQ(count("WARN tolvi_provider::backend: Backend vllm-mlx exited: exit status: 3") +
                  count("WARN tolvi_provider::backend: Backend vllm-mlx health check failed"),
              2u)
        << out;
    // A loading server is not "unhealthy", and the delay went back to 1 s once it answered.
    EXPECT_EQ(count("did not load"), 0u) << out;
    EXPECT_EQ(count("INFO tolvi_provider::backend: Restarting backend in 1s"), 2u) << out;
    EXPECT_EQ(count("Restarting backend in 2s"), 0u) << out;
    EXPECT_EQ(count("INFO tolvi_provider::backend: Backend vllm-mlx restarted successfully"), 2u) << out;
}

// The server dies and another program takes its port before the restart: the restart is refused
// with the port named, and the other program's answers never pass for a restarted server.
TEST(BackendManager, ARestartNeverTakesAnotherProgramsServerForItsOwn) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    auto& node = metrics::node();
    const auto restarts = node.backend_restarts.value();
    const auto port = test::free_port();
    std::optional<test::Child> stranger;
    const std::string failed = run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Our server ends at once when a streamed answer starts.
        auto server = std::make_unique<backend::VllmMlxBackend>("m", port, false);
        server->set_extra_env({{"FAKE_LLM_DIE_AFTER", "0"}});
        backend::BackendManager manager(ex, std::move(server), 100ms);
        if (!co_await manager.start()) co_return "start";
        const auto url = co_await manager.base_url();
        // gcc12-coroutine: the lambdas are built outside the co_await statements.
        const auto up = [&] { return node.backend_up.value() == 1; };
        const auto tried_twice = [&] { return node.backend_restarts.value() >= restarts + 2; };
        if (!co_await within(5s, up)) co_return "up";
        const auto client = net::HttpClient::create().value();
        net::Request request;
        request.method = "POST";
        request.url = url + "/v1/chat/completions";
        request.body = R"({"stream":true,"messages":[]})";
        (void)co_await client.send(std::move(request));
        // The port is free once our server has gone; another server takes it at once.
        const auto freed = [&] { return !backend::port_in_use(port); };
        if (!co_await within(5s, freed)) co_return "server still listening";
        stranger.emplace(test::tool("fake-inference-server").string(),
                         std::vector<std::string>{"--model", "m", "--port", std::to_string(port)});
        if (!stranger->wait_for_line("listening on")) co_return "stranger";
        // Two attempts, 1 s and 2 s apart, and the node never took the stranger for its own.
        if (!co_await within(10s, tried_twice)) co_return "not retried";
        const bool marked_up = node.backend_up.value() == 1;
        co_await manager.stop();
        co_return marked_up ? "the stranger's server was taken for ours" : "";
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, "") << out;
    EXPECT_NE(out.find("ERROR tolvi_provider::backend: Failed to restart backend: backend port " +
                       std::to_string(port) +
                       " is already in use by another program; stop it or choose another port with --backend-port\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("restarted successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting vllm-mlx", out.find("Restarting backend")), std::string::npos) << out;
}

// A server that has stopped answering (SIGSTOP) holds a health check for its whole limit of 5 s:
// stopping the manager meanwhile does not wait for it.
TEST(BackendManager, ASlowHealthCheckDoesNotHoldUpTheStop) {
    test::SimEnv sim;
    FakeVllm vllm(sim);
    test::ScopedEnv path("PATH", vllm.dir.string() + ":" + std::getenv("PATH"));
    const auto state = sim.root() / "backend.state";
    auto server = std::make_unique<backend::VllmMlxBackend>("m", test::free_port(), false);
    server->set_stop_grace(200ms);
    server->set_state_file(state);
    const auto took = run([&]() -> asio::awaitable<std::optional<std::chrono::steady_clock::duration>> {
        auto ex = co_await asio::this_coro::executor;
        backend::BackendManager manager(ex, std::move(server), 100ms);
        if (!co_await manager.start()) co_return std::nullopt;
        const auto url = co_await manager.base_url();
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = co_await backend::check_health(url);
            if (!up) co_await asio::steady_timer(ex, 50ms).async_wait(asio::use_awaitable);
        }
        const auto recorded = test::read(state);
        if (!up || recorded.find("pid=") == std::string::npos) co_return std::nullopt;
        ::kill(std::stoi(recorded.substr(recorded.find("pid=") + 4)), SIGSTOP);
        // A check starts within 100 ms and then waits for an answer that does not come.
        co_await asio::steady_timer(ex, 700ms).async_wait(asio::use_awaitable);
        const auto start = std::chrono::steady_clock::now();
        co_await manager.stop();
        co_return std::chrono::steady_clock::now() - start;
    }());
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 2s);
}

TEST(BackendManager, FailedStartRunsNoMonitor) {
    test::SimEnv sim;
    test::ScopedEnv nowhere("PATH", sim.path_with_only({}));
    test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    log::setup_logging(false);
    const auto error = run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        backend::BackendManager manager(ex, std::make_unique<backend::VllmMlxBackend>("m", 1, false), 50ms);
        auto r = co_await manager.start();
        co_await asio::steady_timer(ex, 200ms).async_wait(asio::use_awaitable);
        co_return r ? "started" : r.error().message();
    }());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "vllm-mlx binary not found on PATH. Install it with: pip install vllm-mlx");
    EXPECT_EQ(out.find("health"), std::string::npos) << out;
}
