// serve on the simulated Mac with the fake inference server: local-only mode, start-up checks
// and failures, and that nothing it started outlives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "metrics/live_state.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/http.h"
#include "support/raw_server.h"
#include "support/sandbox.h"
#include "support/serving.h"
#include "support/wait.h"

using namespace tolvi;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Sandbox;
using test::Serving;
using test::wait_until;

namespace {

using test::Answer;
using test::http;

// Starts serve in a sandbox with a fake inference server, mostly in local mode, and checks its
// HTTP answers, exact log and error texts, exit status and the files it leaves under .tolvi.
// Long-lived runs use Serving and wait for "Local API server listening on" before the first
// request; runs expected to fail go through box.run, which returns the status and output. Runs in
// the same sandbox share a home directory, so state files and configuration carry over from one to
// the next. A port counts as answering when it gives any HTTP status at all, even an error, so a
// false result means nothing is serving there.
bool port_answers(unsigned short port) {
    return http("GET", "http://127.0.0.1:" + std::to_string(port) + "/health").status != 0;
}

// stream is false, so the answer comes back as one JSON body with its usage. The log line checked
// later repeats this model, stream=false and the single message.
const std::string kChat =
    R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":false,"messages":[{"role":"user","content":"a b"}]})";

}  // namespace

TEST(ServeLocal, RelaysTheLocalApiAndStopsTheBackendOnInterrupt) {
    Sandbox box;
    box.install_fake_vllm();
    // Two separate ports: the API port is the node's own, the backend port belongs to the
    // inference server it starts. Checking the second after shutdown shows whether that server was
    // stopped too.
    const auto api = test::free_port(), backend = test::free_port();
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)});
    // The API opens once the backend is ready, so requests sent after this line do not race the
    // start-up.
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on 0.0.0.0:" + std::to_string(api)))
        << serve.child.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(api);

    auto health = http("GET", base + "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok");

    auto models = http("GET", base + "/v1/models");
    EXPECT_EQ(models.status, 200u);
    EXPECT_EQ(models.type, "application/json");
    EXPECT_NE(models.body.find("mlx-community/Qwen3.5-9B-MLX-4bit"), std::string::npos);

    auto plain = http("POST", base + "/v1/chat/completions", kChat);
    EXPECT_EQ(plain.status, 200u);
    EXPECT_NE(plain.body.find("\"usage\""), std::string::npos);
    EXPECT_TRUE(serve.child.wait_for_line(
        "Chat completion: model=mlx-community/Qwen3.5-9B-MLX-4bit, stream=false, messages=1"));

    // With no model in the body the request is still relayed; the log line below then names it
    // "unknown".
    auto streamed = http("POST", base + "/v1/chat/completions",
                         R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_EQ(streamed.type, "text/event-stream");
    EXPECT_EQ(streamed.cache, "no-cache");
    EXPECT_NE(streamed.body.find("h\xc3\xa9llo"), std::string::npos);
    // The closing event is the last thing in the body, so the relay passed the stream on to its
    // end and added nothing after it.
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
    EXPECT_TRUE(serve.child.wait_for_line("Chat completion: model=unknown, stream=true, messages=1"));

    // Not JSON: forwarded anyway (the server's 400 comes back), and no INFO line.
    auto garbage = http("POST", base + "/v1/chat/completions", "not json");
    EXPECT_EQ(garbage.status, 400u);

    struct Case {
        std::string method, path, body;
        unsigned status;
    };
    // The last two cases are about the body: bytes that are not valid UTF-8 give 400, and one byte
    // over 2 MiB (2097152 + 1) gives 413. The others separate an unknown path, 404, from a known
    // path with the wrong method, 405.
    for (const auto& c : {Case{"GET", "/nope", "", 404}, Case{"GET", "/v1/chat/completions", "", 405},
                          Case{"POST", "/health", "", 405}, Case{"POST", "/v1/chat/completions", "\xff\xfe", 400},
                          Case{"POST", "/v1/chat/completions", std::string((2u << 20) + 1, 'x'), 413}}) {
        EXPECT_EQ(http(c.method, base + c.path, c.body).status, c.status) << c.method << " " << c.path;
    }
    // None of the refused requests may take the server down.
    EXPECT_TRUE(port_answers(api));

    serve.child.kill(SIGINT);
    auto status = serve.child.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << serve.child.output();
    const auto& out = serve.child.output();
    EXPECT_NE(out.find("INFO tolvi_provider: Shutting down..."), std::string::npos);
    // Exit status 0 means the backend ended by itself when asked to stop; a killed one would be
    // reported with a signal instead.
    EXPECT_NE(out.find("vllm-mlx exited with status: exit status: 0"), std::string::npos) << out;
    // This is the line the "not json" body would have produced if its missing fields had been
    // filled with defaults.
    EXPECT_EQ(out.find("Chat completion: model=unknown, stream=false, messages=0"), std::string::npos);
    EXPECT_FALSE(port_answers(backend));
}

// Both nodes run in one sandbox and so share the .tolvi files. That is what lets the second one
// disturb the first, and the later checks compare those files before and after.
TEST(ServeLocal, UnhealthyBackendAndTakenPort) {
    Sandbox box;
    box.install_fake_vllm();
    const auto flag = box.root() / "unhealthy";
    const auto api = test::free_port(), backend = test::free_port();
    // The flag's path is passed now but the file does not exist yet, so the backend starts
    // healthy; creating it later turns health answers into 503 without a restart.
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)},
                  {"FAKE_LLM_HEALTH_FILE=" + flag.string()});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on"));
    test::write(flag, "");
    auto health = http("GET", "http://127.0.0.1:" + std::to_string(api) + "/health");
    EXPECT_EQ(health.status, 503u);
    EXPECT_EQ(health.body, "backend unhealthy: 503 Service Unavailable");
    EXPECT_TRUE(serve.child.wait_for_line(
        "WARN tolvi_provider::server: Backend health check returned 503 Service Unavailable"));
    // Removed before the second node starts, so the first node's backend is healthy again and has
    // no reason to be restarted during the rest of the test.
    std::filesystem::remove(flag);

    // A second node on the same API port fails, and stops the backend it had started. The first
    // node's server is not taken for a leftover: it keeps running, never restarted, and the
    // first node's live state comes back after the second removed its own.
    const auto recorded = test::read(box.home() / ".tolvi/backend.state");
    // A backend port of its own lets the second node get past its backend start, so the failure
    // comes from the shared API port.
    const auto other_backend = test::free_port();
    Serving second(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port",
                         std::to_string(other_backend)});
    auto status = second.child.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const auto& out = second.child.output();
    // 98 is EADDRINUSE on Linux, where the simulated Mac runs.
    EXPECT_NE(out.find("Error: Address already in use (os error 98)"), std::string::npos) << out;
    EXPECT_NE(out.find("vllm-mlx exited with status"), std::string::npos) << out;
    EXPECT_NE(out.find("belongs to a node that is still running (pid " + std::to_string(serve.child.pid()) +
                       "); leaving it"),
              std::string::npos)
        << out;
    EXPECT_FALSE(port_answers(other_backend));
    EXPECT_TRUE(port_answers(backend));
    // The second node started and stopped a backend of its own, yet the record must still describe
    // the first node's server, byte for byte.
    EXPECT_EQ(test::read(box.home() / ".tolvi/backend.state"), recorded);
    const auto live = box.home() / ".tolvi/serve.json";
    EXPECT_TRUE(wait_until(
        [&] {
            // The file may be missing, half written or still the second node's at first. A text
            // that does not parse gives no state, so the poll goes on until the first node's pid
            // is back, for up to 5 s.
            const auto state = metrics::from_json(test::read(live));
            return state && state->pid == serve.child.pid();
        },
        5s))
        << test::read(live);
    EXPECT_EQ(serve.interrupt(), 0) << serve.child.output();
    EXPECT_EQ(serve.child.output().find("Restarting backend"), std::string::npos) << serve.child.output();
    EXPECT_FALSE(port_answers(backend));
}

// The node's state files swapped for links to an endless device: never read through, the node
// goes on serving, and its own files take their place again.
TEST(ServeLocal, StateFilesThatAreNotRegularFilesAreReplaced) {
    Sandbox box;
    box.install_fake_vllm();
    const auto dir = box.home() / ".tolvi";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/dev/zero", dir / "backend.state");
    const auto api = test::free_port(), backend = test::free_port();
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on")) << serve.child.output();
    EXPECT_NE(serve.child.output().find("WARN tolvi_provider::backend: Ignoring an unreadable backend state file " +
                                        (dir / "backend.state").string()),
              std::string::npos)
        << serve.child.output();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "backend.state")));

    const auto live = dir / "serve.json";
    std::filesystem::remove(live);
    std::filesystem::create_symlink("/dev/zero", live);
    EXPECT_TRUE(serve.child.wait_for_line("WARN tolvi_provider: Replacing the live state " + live.string() +
                                          ": not a regular file"))
        << serve.child.output();
    EXPECT_TRUE(wait_until(
        [&] {
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(live))) return false;
            const auto state = metrics::from_json(test::read(live));
            return state && state->pid == serve.child.pid();
        },
        5s));
    EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(api) + "/health").status, 200u);
    EXPECT_EQ(serve.interrupt(), 0) << serve.child.output();

    // status reads the live state too: a link to a device is reported, not read.
    std::filesystem::create_symlink("/dev/zero", live);
    const auto status = box.run({"status"});
    EXPECT_EQ(status.status.code, 0);
    EXPECT_NE(status.out.find("cannot read " + live.string() + ": not a regular file"), std::string::npos)
        << status.out;
}

// A server that dies in the middle of a streamed answer: the client must see the answer cut off
// (no last chunk, the connection closed), never a complete-looking one.
// What the node cannot take is answered by the node itself, before the server sees it: a body
// nested past the limit (70,000 levels once overflowed its stack while it filled in the model), and
// a model that is not a name. It serves on; what is within the limits reaches the server.
TEST(ServeLocal, BodiesPastTheLimitsAndModelsThatAreNoNameAreRefused) {
    Sandbox box;
    box.install_fake_vllm();
    const auto requests = box.root() / "requests.log";
    const auto api = test::free_port(), backend = test::free_port();
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)},
                  {"FAKE_LLM_REQUEST_LOG=" + requests.string()});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on")) << serve.child.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(api) + "/v1/chat/completions";

    const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
    const auto deep = [&](std::size_t n) {
        return "{" + messages + R"(,"x":)" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    const std::string too_deep =
        R"({"error":{"code":null,"message":"request body is nested deeper than 256 levels","param":null,)"
        R"("type":"invalid_request_error"}})";
    const auto not_a_name = [](const std::string& kind) {
        return R"({"error":{"code":"invalid_type","message":"'model' must be a string, not )" + kind +
               R"(","param":"model","type":"invalid_request_error"}})";
    };
    struct Case {
        std::string label, body;
        unsigned status;
        std::string answer;  // empty: the server's own
    };
    const Case cases[] = {
        {"70,000 deep without a model", deep(70'000), 400, too_deep},
        {"one level past the limit", deep(256), 400, too_deep},
        {"model a number", "{\"model\":5," + messages + "}", 400, not_a_name("a number")},
        {"model an array", R"({"model":["other/model"],)" + messages + "}", 400, not_a_name("an array")},
        {"model an object", R"({"model":{"id":"other/model"},"stream":true,)" + messages + "}", 400,
         not_a_name("an object")},
        {"at the limit", deep(255), 200, ""},
        {"model null, taken for none", R"({"model":null,)" + messages + "}", 200, ""},
    };
    for (const auto& c : cases) {
        const auto a = http("POST", url, c.body);
        EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body.substr(0, 200);
        if (c.answer.empty()) continue;
        EXPECT_EQ(a.type, "application/json") << c.label;
        EXPECT_EQ(a.body, c.answer) << c.label;
    }
    EXPECT_TRUE(serve.child.wait_for_line(
        "WARN tolvi_provider::server: Refused chat completion: request body is nested deeper than 256 levels"));
    EXPECT_TRUE(serve.child.wait_for_line(
        "WARN tolvi_provider::server: Refused chat completion: 'model' must be a string, not an array"));

    // Only the two within the limits reached the server (after the node's own warm-up request), the
    // null model filled in.
    const auto received = test::read(requests);
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 3) << received.substr(0, 400);
    EXPECT_NE(received.find(R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit",)" + messages), std::string::npos)
        << received.substr(0, 400);
    EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(api) + "/health").status, 200u);
    EXPECT_EQ(serve.interrupt(), 0) << serve.child.output();
    EXPECT_FALSE(port_answers(backend));
}

// A server that dies in the middle of a streamed answer: the client must see the answer cut off
// (no last chunk, the connection closed), never a complete-looking one.
TEST(ServeLocal, AStreamCutOffByTheServerIsNotEndedCleanly) {
    Sandbox box;
    box.install_fake_vllm();
    const auto api = test::free_port(), backend = test::free_port();
    // The server would send 50 tokens but dies after 2, so the break falls well inside the answer.
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)},
                  {"FAKE_LLM_DIE_AFTER=2", "FAKE_LLM_TOKENS=50"});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on"));
    auto streamed = http("POST", "http://127.0.0.1:" + std::to_string(api) + "/v1/chat/completions",
                         R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    // The status had already gone out when the server died, so it stays 200; the failure can show
    // only in how the body ends.
    EXPECT_EQ(streamed.status, 200u);
    // This text is what the test client reports for a body it could not read to its end. A relay
    // that closed the chunked answer neatly would give a readable, shortened body here.
    EXPECT_EQ(streamed.body, "<unreadable>");
    EXPECT_TRUE(serve.child.wait_for_line(
        "WARN tolvi_provider::server: Backend stream ended early: error reading response body"))
        << serve.child.output();
}

// The runs share one sandbox in a fixed order: the failed server start leaves the configuration
// file behind, and the heartbeat case then edits that file.
TEST(Serve, StartUpRefusalsAndFailures) {
    Sandbox box;
    box.set("sip", "disabled");
    auto refused = box.run({"serve", "--local"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err, "Error: Security check failed: SIP is disabled — cannot safely serve inference requests\n");
    // The refusal comes before the configuration is written, so the home directory has no Library
    // folder yet.
    EXPECT_FALSE(std::filesystem::exists(box.home() / "Library"));
    box.unset("sip");

    // The server program exits before it ever answered: a clear error, nothing left behind.
    box.install_fake_vllm();
    const auto backend = test::free_port();
    // A start-up time that is not a number makes the fake server exit straight away, which stands
    // for a broken installation.
    box.set_env("FAKE_LLM_STARTUP_MS", "not-a-number");
    auto died = box.run({"serve", "--local", "--backend-port", std::to_string(backend)});
    EXPECT_EQ(died.status.code, 1);
    EXPECT_NE(died.err.find("Error: the inference server (vllm-mlx) exited before it became ready"), std::string::npos)
        << died.err << died.out;
    EXPECT_NE(died.err.find("Install it with: pip install vllm-mlx"), std::string::npos);

    // The configuration written on the first run is loaded on the next; a zero heartbeat is refused.
    const auto config = box.home() / "Library/Application Support/tolvi/provider.toml";
    // Written by the run above even though its server died, since the SIP refusal before it left
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(config));
    auto text = test::read(config);
    // 28 is the length of the text being replaced: 23 for the name, 3 for " = " and 2 for "30". If
    // the line is missing, find returns npos and replace throws, which fails the test instead of
    // leaving the file unchanged.
    text.replace(text.find("heartbeat_interval_secs = 30"), 28, "heartbeat_interval_secs = 0");
    test::write(config, text);
    auto zero = box.run({"serve", "--local"});
    EXPECT_EQ(zero.status.code, 1);
    EXPECT_NE(zero.err.find("heartbeat_interval_secs"), std::string::npos) << zero.err;

    // A coordinator URL that can never work ends serve at once, before any server is started.
    for (const std::string bad : {"http://coordinator.example/ws/provider", "ws://h:70000/ws", "not a url"}) {
        auto refused_url = box.run({"serve", "--coordinator", bad});
        EXPECT_EQ(refused_url.status.code, 1) << bad;
        EXPECT_NE(refused_url.err.find("invalid coordinator URL"), std::string::npos) << refused_url.err;
        EXPECT_EQ((refused_url.out + refused_url.err).find("Starting vllm-mlx"), std::string::npos) << refused_url.out;
    }
}

TEST(ServeLocal, MlxLmServerWhenVllmMlxIsMissing) {
    Sandbox box;
    box.set_env("TOLVI_FAKE_INFERENCE_SERVER", (test::binary().parent_path() / "fake-inference-server").string());
    const auto api = test::free_port(), backend = test::free_port();
    auto config = test::node_config(backend);
    config.backend.model = "mlx-community/From-Config";
    box.write_config(config);
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api)});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on")) << serve.child.output();
    auto models = http("GET", "http://127.0.0.1:" + std::to_string(api) + "/v1/models");
    EXPECT_NE(models.body.find("mlx-community/From-Config"), std::string::npos) << models.body;
    serve.child.kill(SIGTERM);
    auto status = serve.child.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const auto& out = serve.child.output();
    EXPECT_NE(out.find("WARN tolvi_provider: Backend integrity check skipped: vllm-mlx not found on PATH"),
              std::string::npos);
    EXPECT_NE(out.find("INFO tolvi_provider::backend: Starting mlx_lm.server as subprocess..."), std::string::npos);
    EXPECT_NE(out.find("INFO tolvi_provider::backend: mlx_lm.server started on port " + std::to_string(backend)),
              std::string::npos);
    EXPECT_FALSE(port_answers(backend));
}

// A model the cache holds whole is served without the Hub (HF_HUB_OFFLINE=1 in the server's
// environment, and a log line); a refs/main naming a missing folder leaves the server as it was,
// and nothing in the cache is touched. The cache is where HF_HUB_CACHE puts it.
TEST(ServeLocal, AModelTheCacheHoldsWholeIsServedOffline) {
    const std::string model = "mlx-community/Qwen2.5-0.5B-4bit";
    struct Case {
        // The text put into refs/main. The snapshot folder is named main in both cases, so "gone"
        // points at a folder that does not exist.
        const char* ref;
        // What the server program is expected to find in HF_HUB_OFFLINE, with "unset" when the
        // variable is absent.
        const char* offline;
        bool logged;
    };
    const Case cases[] = {{"main", "1", true}, {"gone", "unset", false}};
    for (const auto& c : cases) {
        Sandbox box;
        // Placed outside the sandbox's home, so the model is found only if HF_HUB_CACHE is
        // followed.
        const auto hub = box.root() / "hub";
        box.set_env("HF_HUB_CACHE", hub.string());
        const auto repo = hub / "models--mlx-community--Qwen2.5-0.5B-4bit";
        const auto snapshot = repo / "snapshots" / "main";
        // Configuration, tokenizer configuration and weights together make the snapshot count as
        // whole. Both cases have the same three files, so the ref alone decides the outcome.
        test::write(snapshot / "config.json", "{}");
        test::write(snapshot / "tokenizer_config.json", "{}");
        test::write(snapshot / "model.safetensors", "weights");
        test::write(repo / "refs" / "main", c.ref);
        // vllm-mlx is the fake inference server, noting what it was told about the Hub.
        const auto bin = box.root() / "probe-bin";
        const auto noted = box.root() / "offline";
        // ${HF_HUB_OFFLINE-unset} gives "unset" only when the variable does not exist; an empty
        // value would be noted as empty. printf adds no newline, so the note can be compared
        // exactly. exec replaces the shell with the fake server under the same pid, so the node's
        // stop signal reaches the server.
        test::write(bin / "vllm-mlx",
                    "#!/bin/sh\nprintf '%s' \"${HF_HUB_OFFLINE-unset}\" > '" + noted.string() + "'\nexec '" +
                        (test::binary().parent_path() / "fake-inference-server").string() + "' \"$@\"\n");
        std::filesystem::permissions(bin / "vllm-mlx", std::filesystem::perms::owner_all);
        // First on the path, so this script is the vllm-mlx that the node finds.
        box.prepend_path(bin);
        const auto api = test::free_port(), backend = test::free_port();
        Serving serve(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port",
                            std::to_string(backend), "--model", model});
        ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on")) << serve.child.output();
        // The script writes its note before it becomes the server, so once the API is listening
        // the file is complete.
        EXPECT_EQ(test::read(noted), c.offline) << c.ref;
        const std::string line = "INFO tolvi_provider: " + model + " is complete in the HuggingFace cache (" +
                                 snapshot.string() + "): the inference server starts with HF_HUB_OFFLINE=1";
        // Compares presence with the expectation, so the second case fails if the line is logged
        // at all.
        EXPECT_EQ(serve.child.output().find(line) != std::string::npos, c.logged) << serve.child.output();
        EXPECT_EQ(serve.interrupt(), 0);
        // The weights and the ref must read as they were written: serving offline may not repair,
        // replace or fetch into the cache.
        EXPECT_EQ(test::read(snapshot / "model.safetensors"), "weights");
        EXPECT_EQ(test::read(repo / "refs" / "main"), c.ref);
    }
}

TEST(ServeLocal, SlowModelLoadsGetTheLoadTimeout) {
    Sandbox box;
    box.install_fake_vllm();
    const auto api = test::free_port(), backend = test::free_port();
    const auto backend_text = std::to_string(backend);

    // A load of 11 s: one progress line at 10 s, no restart, then the API opens.
    {
        Serving serve(box,
                      {"serve", "--local", "--port", std::to_string(api), "--backend-port", backend_text,
                       "--load-timeout", "40"},
                      {"FAKE_LLM_STARTUP_MS=11000"});
        // A start-up of 11000 ms lies just past the 10 s at which progress is reported, so the
        // line appears while the load is still going on and well inside the 40 s allowed.
        const auto progress = serve.child.wait_for_line("Waiting for vllm-mlx to load", 30s);
        ASSERT_TRUE(progress) << serve.child.output();
        EXPECT_NE(progress->find(
                      "INFO tolvi_provider: Waiting for vllm-mlx to load mlx-community/Qwen3.5-9B-MLX-4bit (10s)..."),
                  std::string::npos)
            << *progress;
        ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();
        // During the load the server does not answer yet, and that must not be taken for a failed
        // backend.
        EXPECT_EQ(serve.child.output().find("Restarting backend"), std::string::npos) << serve.child.output();
        serve.child.kill(SIGHUP);  // the terminal closed: an orderly stop, like SIGTERM
        const auto status = serve.child.wait(15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << serve.child.output();
        EXPECT_NE(serve.child.output().find("INFO tolvi_provider: Shutting down..."), std::string::npos);
        EXPECT_FALSE(port_answers(backend));
    }

    // Past the load timeout: the server is stopped and the error names it, the model and the flag.
    box.set_env("FAKE_LLM_STARTUP_MS", "60000");
    auto late = box.run({"serve", "--local", "--backend-port", backend_text, "--load-timeout", "2"});
    EXPECT_EQ(late.status.code, 1);
    EXPECT_EQ(late.err,
              "Error: the inference server (vllm-mlx) did not load mlx-community/Qwen3.5-9B-MLX-4bit within 2s; "
              "if the model needs longer, raise --load-timeout\n")
        << late.out;
    // The start-up failed, but the server process was running; this line shows it was stopped
    // before the node gave up.
    EXPECT_NE(late.out.find("INFO tolvi_provider::backend: Stopping vllm-mlx..."), std::string::npos) << late.out;
}

// The port is held before the node starts. Without the check, health requests would go to the
// stranger and its answers could pass for the backend's.
TEST(ServeLocal, AForeignListenerOnTheBackendPortIsRefused) {
    Sandbox box;
    box.install_fake_vllm();
    test::RawServer stranger({}, false);
    auto port = stranger.url().substr(17);
    if (port.ends_with('/')) port.pop_back();
    auto refused = box.run({"serve", "--local", "--backend-port", port});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err,
              "Error: backend port " + port +
                  " is already in use by another program; stop it or choose another port with --backend-port\n");
    // The refusal comes before any server is started, so there is nothing to stop afterwards.
    EXPECT_EQ(refused.out.find("Starting vllm-mlx"), std::string::npos) << refused.out;
}

// Two serves started together on one backend port, both before either server listens: the one
// whose own server did not get the port fails start-up naming it, never taking the other's server
// for its own, and the other serves on untouched.
TEST(ServeLocal, TwoServesOnOneBackendPortLeaveOneServing) {
    Sandbox box;
    box.install_fake_vllm();
    const auto backend = std::to_string(test::free_port());
    const auto api = test::free_port();
    // The first one's server takes 3 s before it listens (as vllm-mlx loads its model first).
    Serving late(box, {"serve", "--local", "--port", std::to_string(test::free_port()), "--backend-port", backend},
                 {"FAKE_LLM_STARTUP_MS=3000"});
    ASSERT_TRUE(late.child.wait_for_line("vllm-mlx started on port " + backend)) << late.child.output();
    Serving first(box, {"serve", "--local", "--port", std::to_string(api), "--backend-port", backend});
    ASSERT_TRUE(first.child.wait_for_line("Local API server listening on")) << first.child.output();

    const auto ended = late.child.wait(20s);
    ASSERT_TRUE(ended) << late.child.output();
    EXPECT_EQ(WEXITSTATUS(*ended), 1);
    const auto& out = late.child.output();
    EXPECT_NE(out.find("Error: backend port " + backend +
                       " is already in use by another program; stop it or choose another port with --backend-port\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Local API server listening"), std::string::npos) << out;
    EXPECT_EQ(http("POST", "http://127.0.0.1:" + std::to_string(api) + "/v1/chat/completions", kChat).status, 200u);
    EXPECT_EQ(first.interrupt(), 0) << first.child.output();
    EXPECT_EQ(first.child.output().find("Restarting backend"), std::string::npos) << first.child.output();
}

TEST(ServeLocal, AServerLeftByAKilledRunIsStoppedAndNothingElseIs) {
    Sandbox box;
    box.install_fake_vllm();
    const auto api = test::free_port(), backend = test::free_port();
    // The runs below share both ports, so a server left by the first would still hold the backend
    // port when the second needs it.
    const std::vector<std::string> args{"serve",          "--local",
                                        "--port",         std::to_string(api),
                                        "--backend-port", std::to_string(backend)};
    const auto state = box.home() / ".tolvi" / "backend.state";
    // "stat=" prints the state with no header, so empty output means there is no such process. A
    // state starting with Z is a process that has ended but has not been collected by its parent,
    // and it counts as gone.
    auto alive = [](const std::string& pid) {
        auto out = platform::run("ps", {"-o", "stat=", "-p", pid});
        return out && !out->out.empty() && out->out.front() != 'Z';
    };

    // The node is killed outright: its server lives on, recorded in the state file.
    std::string leftover;
    {
        Serving first(box, args);
        ASSERT_TRUE(first.child.wait_for_line("Local API server listening on", 30s)) << first.child.output();
        const auto recorded = test::read(state);
        ASSERT_TRUE(recorded.starts_with("pid=")) << recorded;
        // With "pid=1234\nstarted=...", the newline is at 8, so 8 - 4 = 4 characters from position
        // 4 give "1234".
        leftover = recorded.substr(4, recorded.find('\n') - 4);
        // SIGKILL cannot be caught, so the node has no chance to stop its server or remove the
        // state file.
        first.child.kill(SIGKILL);
        // The node has to be gone before its server is looked at; otherwise the check would not
        // show that the server outlived it.
        ASSERT_TRUE(first.child.wait(5s));
        EXPECT_TRUE(alive(leftover));
    }

    // The next run stops that server before it starts its own.
    {
        Serving second(box, args);
        ASSERT_TRUE(second.child.wait_for_line("Local API server listening on", 30s)) << second.child.output();
        EXPECT_NE(second.child.output().find(
                      "WARN tolvi_provider::backend: Stopping the inference server a previous run "
                      "left behind (vllm-mlx, pid " +
                      leftover + ")"),
                  std::string::npos)
            << second.child.output();
        // The API was already listening, so the leftover was stopped during start-up and not at
        // some later point.
        EXPECT_FALSE(alive(leftover));
        second.child.kill(SIGINT);
        const auto status = second.child.wait(15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.child.output();
        // An orderly stop removes the record, so a file found at start-up points to a run that did
        // not end properly.
        EXPECT_FALSE(std::filesystem::exists(state));
    }

    // A file naming some other live process (its pid reused), or that cannot be read: nothing is
    // signalled, the file goes, serving goes on.
    test::Child stranger("sleep", {"60"});
    const std::string stranger_pid = std::to_string(stranger.pid());
    // The first text names a live pid, but its start time and program do not fit a sleep process;
    // the second has no number to read as a pid.
    for (const std::string& text :
         {"pid=" + stranger_pid + "\nstarted=1\nprogram=vllm-mlx\n", std::string("pid=x\n")}) {
        test::write(state, text);
        Serving third(box, args);
        ASSERT_TRUE(third.child.wait_for_line("Local API server listening on", 30s)) << third.child.output();
        EXPECT_EQ(third.child.output().find("Stopping the inference server a previous run"), std::string::npos)
            << third.child.output();
        EXPECT_TRUE(alive(stranger_pid));
        third.child.kill(SIGINT);
        // Waited for so that the next pass finds both ports free and its own text in the state
        // file.
        ASSERT_TRUE(third.child.wait(15s)) << third.child.output();
    }
}
