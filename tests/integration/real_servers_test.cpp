// serve against stand-ins that answer as mlx_lm.server and vllm-mlx really do: metering by the
// server's own count, the one served model, readiness, answers that broke off, silent servers, and
// the servers' own logging. Each case runs against both.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/http.h"
#include "support/model_cache.h"
#include "support/sandbox.h"
#include "support/serving.h"
#include "support/wait.h"

using namespace tolvi;
using namespace std::chrono_literals;
using test::http;
using test::Sandbox;
using test::Serving;

namespace {

const std::string kModel = "mlx-community/Qwen3.5-9B-MLX-4bit";
const char* const kFlavours[] = {"mlx-lm", "vllm-mlx"};

// The sandbox's inference server is the stand-in in `flavour`: vllm-mlx on PATH, or, without it,
// python3 -m mlx_lm.server (the sim's mlx_lm package starts the stand-in). Every chat request the
// server receives is appended to requests.log.
void install(Sandbox& box, const std::string& flavour) {
    box.set_env("FAKE_LLM_FLAVOR", flavour);
    box.set_env("FAKE_LLM_REQUEST_LOG", (box.root() / "requests.log").string());
    if (flavour == "vllm-mlx") {
        box.install_fake_vllm();
    } else {
        box.set_env("TOLVI_FAKE_INFERENCE_SERVER", (test::binary().parent_path() / "fake-inference-server").string());
    }
}

// The chat requests the server received, in order.
std::vector<nlohmann::json> requests_seen(Sandbox& box) {
    std::vector<nlohmann::json> seen;
    std::ifstream in(box.root() / "requests.log");
    for (std::string line; std::getline(in, line);) seen.push_back(nlohmann::json::parse(line, nullptr, false));
    return seen;
}

std::string url(unsigned short port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The usage a server reported in an answer: the last "usage" object in it (a whole answer's, or
// a streamed one's usage event).
nlohmann::json usage_in(const std::string& body) {
    nlohmann::json usage;
    std::size_t at = 0;
    while ((at = body.find("{", at)) != std::string::npos) {
        const auto end = body.find('\n', at);
        const auto doc = nlohmann::json::parse(body.substr(at, end - at), nullptr, false);
        if (doc.is_object() && doc.contains("usage") && doc["usage"].is_object()) usage = doc["usage"];
        if (end == std::string::npos) break;
        at = end;
    }
    return usage;
}

// One figure from the Prometheus text, e.g. "tolvi_completion_tokens_total".
double metric(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
}

const std::string kAsk = R"("messages":[{"role":"user","content":"one two three"}])";

}  // namespace

// Local API: the request as the server gets it, the answer as the client gets it, and the counts.
TEST(RealServers, LocalApiRelaysOneModelAndMetersByTheServersCount) {
    for (const std::string flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        Sandbox box;
        install(box, flavour);
        const auto api = test::free_port(), backend = test::free_port(), metrics_port = test::free_port();
        Serving serve(box,
                      {"-v", "serve", "--local", "--port", std::to_string(api), "--backend-port",
                       std::to_string(backend), "--metrics-port", std::to_string(metrics_port)},
                      {"FAKE_LLM_REASONING=3", "FAKE_LLM_TOKENS=8"});
        ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();

        // Ready only after a first completion of one token, which is not counted.
        auto seen = requests_seen(box);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dump(), R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":")" + kModel +
                                      R"(","stream":false})");

        // Streamed without stream_options or model: the server is asked for usage and gets the
        // served model; the client gets the thinking text but not the usage event it never asked for.
        auto streamed = http("POST", url(api, "/v1/chat/completions"), R"({"stream":true,)" + kAsk + "}");
        EXPECT_EQ(streamed.status, 200u);
        EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
        EXPECT_NE(streamed.body.find(flavour == "mlx-lm" ? R"("reasoning": )" : R"("reasoning_content":)"),
                  std::string::npos)
            << streamed.body;
        // (vllm-mlx puts usage in its finishing chunk whatever was asked: that one stays.)
        EXPECT_EQ(streamed.body.find("\"choices\": []"), std::string::npos) << streamed.body;
        EXPECT_EQ(streamed.body.find("\"choices\":[]"), std::string::npos) << streamed.body;
        seen = requests_seen(box);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1]["model"], kModel);
        EXPECT_EQ(seen[1]["stream_options"].dump(), R"({"include_usage":true})");

        // The client's own stream_options go through as they are, and the usage comes back.
        auto asked = http("POST", url(api, "/v1/chat/completions"),
                          R"({"model":")" + kModel + R"(","stream":true,"stream_options":{"include_usage":true},)" +
                              kAsk + "}");
        const auto stream_usage = usage_in(asked.body);
        ASSERT_TRUE(stream_usage.is_object()) << asked.body;
        auto plain = http("POST", url(api, "/v1/chat/completions"), R"({"model":")" + kModel + R"(",)" + kAsk + "}");
        EXPECT_EQ(plain.status, 200u);
        const auto plain_usage = usage_in(plain.body);
        ASSERT_TRUE(plain_usage.is_object()) << plain.body;

        // Another model is refused before the server sees it; adapters and draft models never reach it.
        auto other = http("POST", url(api, "/v1/chat/completions"),
                          R"({"model":"mlx-community/Other","stream":true,)" + kAsk + "}");
        EXPECT_EQ(other.status, 404u);
        EXPECT_EQ(other.body,
                  R"x({"error":{"code":"model_not_found","message":"model 'mlx-community/Other' is not served )x"
                  R"x(by this node (it serves ')x" +
                      kModel + R"x(')","param":"model","type":"invalid_request_error"}})x");
        auto adapted = http("POST", url(api, "/v1/chat/completions"),
                            R"({"adapters":"/tmp/weights","draft_model":"someone/else",)" + kAsk + "}");
        EXPECT_EQ(adapted.status, 200u) << adapted.body;
        seen = requests_seen(box);
        ASSERT_EQ(seen.size(), 5u);
        for (const auto& r : seen) {
            EXPECT_EQ(r["model"], kModel) << r.dump();
            EXPECT_FALSE(r.contains("adapters") || r.contains("draft_model")) << r.dump();
        }

        // The node's counts are the server's: the streamed request the client saw no usage for
        // counted what the server reported for the same request asked again.
        const auto adapted_usage = usage_in(adapted.body);
        const auto completion = 2 * stream_usage["completion_tokens"].get<double>() +
                                plain_usage["completion_tokens"].get<double>() +
                                adapted_usage["completion_tokens"].get<double>();
        const auto prompt = 2 * stream_usage["prompt_tokens"].get<double>() +
                            plain_usage["prompt_tokens"].get<double>() + adapted_usage["prompt_tokens"].get<double>();
        std::string text;
        EXPECT_TRUE(test::wait_until(
            [&] {
                text = http("GET", url(metrics_port, "/metrics")).body;
                return metric(text, "tolvi_completion_tokens_total") == completion;
            },
            5s))
            << "expected " << completion << " in\n"
            << text;
        EXPECT_EQ(metric(text, "tolvi_prompt_tokens_total"), prompt);
        EXPECT_NE(text.find("tolvi_requests_total{outcome=\"completed\"} 4\n"), std::string::npos) << text;
        EXPECT_NE(text.find("tolvi_requests_total{outcome=\"refused\"} 1\n"), std::string::npos) << text;

        EXPECT_EQ(serve.interrupt(), 0);
        const auto& out = serve.child.output();
        // The server on the loopback address only, and its own logging at its own levels.
        if (flavour == "vllm-mlx") {
            EXPECT_NE(out.find(R"(Starting vllm-mlx with args: ["serve", ")" + kModel + R"(", "--port", ")" +
                               std::to_string(backend) + R"(", "--continuous-batching", "--host", "127.0.0.1"])"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("INFO vllm_mlx: INFO:     Started server process"), std::string::npos) << out;
            EXPECT_EQ(out.find("WARN vllm_mlx: INFO:"), std::string::npos) << out;
        } else {
            const auto calls = test::read(box.sim() / "calls.log");
            EXPECT_NE(calls.find("mlx_lm.server\t--model\t" + kModel + "\t--port\t" + std::to_string(backend) +
                                 "\t--host\t127.0.0.1\n"),
                      std::string::npos)
                << calls;
            EXPECT_NE(out.find(" - INFO - Starting httpd at 127.0.0.1 on port " + std::to_string(backend)),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("WARN mlx_lm: 20"), std::string::npos) << out;
            // Every access line of the server came through the log, none straight onto our output.
            std::size_t lines = 0;
            for (auto at = out.find("\"GET /health HTTP/1.1\" 200 -"); at != std::string::npos;
                 at = out.find("\"GET /health HTTP/1.1\" 200 -", at + 1)) {
                const auto start = out.rfind('\n', at) + 1;
                EXPECT_NE(out.substr(start, at - start).find(" mlx_lm: 127.0.0.1 - - ["), std::string::npos)
                    << out.substr(start, at - start);
                ++lines;
            }
            EXPECT_GT(lines, 0u) << out;
        }
    }
}

// The coordinator path: the same figures, the same refusal, and an answer's usage event only
// when the client asked for it.
TEST(RealServers, CoordinatorPathMetersAndRefusesAlike) {
    for (const std::string flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        Sandbox box;
        install(box, flavour);
        test::add_model(box.home() / ".cache/huggingface/hub", kModel, 5 * test::kGiB,
                        R"({"model_type":"qwen3","num_parameters":9000000000})");
        test::DevCoordinator dc;
        const auto metrics_port = test::free_port();
        Serving serve(box,
                      {"serve", "--coordinator", "ws://" + dc.url().substr(7) + "/ws/provider", "--backend-port",
                       std::to_string(test::free_port()), "--metrics-port", std::to_string(metrics_port)},
                      {"FAKE_LLM_REASONING=2", "FAKE_LLM_TOKENS=6"});
        ASSERT_TRUE(dc.process().wait_for_line("registered #1", 30s)) << serve.child.output();

        const auto relayed = http("POST", dc.url() + "/v1/chat/completions", R"({"stream":true,)" + kAsk + "}");
        EXPECT_EQ(relayed.status, 200u);
        EXPECT_TRUE(relayed.body.ends_with("data: [DONE]\n\n")) << relayed.body;
        // The dev coordinator writes the node's usage as an event of its own: the only usage here.
        const auto node_usage = usage_in(relayed.body);
        ASSERT_TRUE(node_usage.is_object()) << relayed.body;
        EXPECT_EQ(relayed.body.find("\"choices\": []"), std::string::npos) << relayed.body;
        EXPECT_EQ(relayed.body.find("\"choices\":[]"), std::string::npos) << relayed.body;
        const auto asked = http("POST", dc.url() + "/v1/chat/completions",
                                R"({"stream":true,"stream_options":{"include_usage":true},)" + kAsk + "}");
        EXPECT_TRUE(asked.body.find("\"choices\": []") != std::string::npos ||
                    asked.body.find("\"choices\":[]") != std::string::npos)
            << "the server's usage event is relayed: " << asked.body;
        // Both report the server's own count (the same request twice).
        EXPECT_EQ(node_usage["completion_tokens"], usage_in(asked.body)["completion_tokens"]) << asked.body;
        EXPECT_EQ(node_usage["prompt_tokens"], usage_in(asked.body)["prompt_tokens"]) << asked.body;
        EXPECT_GT(node_usage["prompt_tokens"].get<int>(), 0);

        const auto other = http("POST", dc.url() + "/v1/chat/completions",
                                R"({"model":"someone/else","stream":true,)" + kAsk + "}");
        EXPECT_EQ(other.status, 404u);
        EXPECT_NE(other.body.find("model 'someone/else' is not served by this node (it serves '" + kModel + "')"),
                  std::string::npos)
            << other.body;
        for (const auto& r : requests_seen(box)) EXPECT_EQ(r["model"], kModel) << r.dump();

        const auto text = http("GET", url(metrics_port, "/metrics")).body;
        EXPECT_NE(text.find("tolvi_requests_total{outcome=\"refused\"} 1\n"), std::string::npos) << text;
        EXPECT_EQ(serve.interrupt(), 0);
    }
}

// An answer that ended without really ending is an error on both paths: mlx-lm's body simply
// ends at the close, vllm-mlx sends [DONE] after its error.
TEST(RealServers, AnAnswerThatBrokeOffIsAnErrorOnBothPaths) {
    for (const std::string flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        const std::string reason = flavour == "mlx-lm" ? "the stream ended without data: [DONE]"
                                                       : "data: [DONE] came before any finish_reason";
        {
            Sandbox box;
            install(box, flavour);
            const auto api = test::free_port();
            Serving serve(box,
                          {"serve", "--local", "--port", std::to_string(api), "--backend-port",
                           std::to_string(test::free_port())},
                          {"FAKE_LLM_STREAM_ERROR_AFTER=2", "FAKE_LLM_TOKENS=6"});
            ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();
            const auto cut = http("POST", url(api, "/v1/chat/completions"), R"({"stream":true,)" + kAsk + "}");
            EXPECT_EQ(cut.status, 200u);
            EXPECT_EQ(cut.body, "<unreadable>") << "a cut-off answer must not end cleanly";
            EXPECT_TRUE(serve.child.wait_for_line(
                "WARN tolvi_provider::server: Backend stream ended early: the inference server's answer broke off: " +
                reason))
                << serve.child.output();
        }
        {
            Sandbox box;
            install(box, flavour);
            test::add_model(box.home() / ".cache/huggingface/hub", kModel, 5 * test::kGiB,
                            R"({"model_type":"qwen3","num_parameters":9000000000})");
            test::DevCoordinator dc;
            Serving serve(box,
                          {"serve", "--coordinator", "ws://" + dc.url().substr(7) + "/ws/provider", "--backend-port",
                           std::to_string(test::free_port())},
                          {"FAKE_LLM_STREAM_ERROR_AFTER=2", "FAKE_LLM_TOKENS=6"});
            ASSERT_TRUE(dc.process().wait_for_line("registered #1", 30s)) << serve.child.output();
            const auto relayed = http("POST", dc.url() + "/v1/chat/completions", R"({"stream":true,)" + kAsk + "}");
            EXPECT_NE(relayed.body.find(R"("status_code":502)"), std::string::npos) << relayed.body;
            EXPECT_NE(relayed.body.find("the inference server's answer broke off: " + reason), std::string::npos)
                << relayed.body;
            EXPECT_FALSE(relayed.body.ends_with("data: [DONE]\n\n")) << relayed.body;
        }
    }
}

// A server that goes silent mid-answer fails that request after --stall-timeout, on both paths,
// and is not restarted for it.
TEST(RealServers, ASilentServerFailsTheRequestNotTheServer) {
    for (const std::string flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        const std::vector<std::string> env{"FAKE_LLM_DELAY_MS=3000", "FAKE_LLM_TOKENS=3"};
        Sandbox local_box, node_box;
        install(local_box, flavour);
        install(node_box, flavour);
        test::add_model(node_box.home() / ".cache/huggingface/hub", kModel, 5 * test::kGiB,
                        R"({"model_type":"qwen3","num_parameters":9000000000})");
        test::DevCoordinator dc;
        const auto api = test::free_port();
        Serving local(local_box,
                      {"serve", "--local", "--port", std::to_string(api), "--backend-port",
                       std::to_string(test::free_port()), "--stall-timeout", "1"},
                      env);
        Serving node(node_box,
                     {"serve", "--coordinator", "ws://" + dc.url().substr(7) + "/ws/provider", "--backend-port",
                      std::to_string(test::free_port()), "--stall-timeout", "1"},
                     env);
        ASSERT_TRUE(local.child.wait_for_line("Local API server listening on", 60s)) << local.child.output();
        ASSERT_TRUE(dc.process().wait_for_line("registered #1", 60s)) << node.child.output();

        const auto cut = http("POST", url(api, "/v1/chat/completions"), R"({"stream":true,)" + kAsk + "}");
        EXPECT_EQ(cut.body, "<unreadable>");
        EXPECT_TRUE(local.child.wait_for_line(
            "WARN tolvi_provider::server: Backend stream ended early: the inference server sent nothing for 1s (--stall-timeout)"))
            << local.child.output();
        const auto relayed = http("POST", dc.url() + "/v1/chat/completions", R"({"stream":true,)" + kAsk + "}");
        // Before any event the error is the answer's status; after one, an event of its own.
        EXPECT_TRUE(relayed.status == 504u || relayed.body.find(R"("status_code":504)") != std::string::npos)
            << relayed.status << " " << relayed.body;
        EXPECT_NE(relayed.body.find("the inference server sent nothing for 1s (--stall-timeout)"), std::string::npos)
            << relayed.body;
        // Slow is not dead: neither server was restarted, one health interval later.
        std::this_thread::sleep_for(6s);
        EXPECT_EQ(local.child.output().find("Restarting backend"), std::string::npos) << local.child.output();
        EXPECT_EQ(node.child.output().find("Restarting backend"), std::string::npos) << node.child.output();
    }
}

// Ready means the model answers: mlx-lm answers /health while it loads, and for ever when the load
// failed; a warm-up that fails, or no /health at all, is a clear start-up error.
TEST(RealServers, ReadyMeansTheModelAnswers) {
    {
        Sandbox box;
        install(box, "mlx-lm");
        const auto api = test::free_port(), backend = test::free_port();
        const auto started = std::chrono::steady_clock::now();
        Serving serve(box,
                      {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend)},
                      {"FAKE_LLM_STARTUP_MS=11000"});
        const auto progress = serve.child.wait_for_line("Waiting for mlx-lm to load", 30s);
        ASSERT_TRUE(progress) << serve.child.output();
        EXPECT_NE(progress->find("INFO tolvi_provider: Waiting for mlx-lm to load " + kModel + " (10s)..."),
                  std::string::npos);
        ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();
        EXPECT_GE(std::chrono::steady_clock::now() - started, 11s);
    }
    {
        // After a restart by the health monitor too: the new server answers /health at once, but
        // the node is not ready again until its model answers.
        Sandbox box;
        install(box, "mlx-lm");
        const auto backend = test::free_port(), metrics_port = test::free_port();
        Serving serve(box,
                      {"serve", "--local", "--port", std::to_string(test::free_port()), "--backend-port",
                       std::to_string(backend), "--metrics-port", std::to_string(metrics_port)},
                      {"FAKE_LLM_STARTUP_MS=4000"});
        ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();
        EXPECT_EQ(http("GET", url(metrics_port, "/readyz")).body, "ready\n");
        const auto state = test::read(box.home() / ".tolvi/backend.state");
        const auto pid = std::stoi(state.substr(state.find("pid=") + 4));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(serve.child.wait_for_line("Restarting backend in 1s", 30s)) << serve.child.output();
        ASSERT_TRUE(serve.child.wait_for_line("mlx_lm.server started on port", 30s)) << serve.child.output();
        ASSERT_TRUE(test::wait_until([&] { return http("GET", url(backend, "/health"), "", 2s).status == 200; }, 10s));
        const auto loading = http("GET", url(metrics_port, "/readyz"));
        EXPECT_EQ(loading.status, 503u);
        EXPECT_EQ(loading.body, "backend not ready\n");
        EXPECT_EQ(serve.child.output().find("restarted successfully"), std::string::npos) << serve.child.output();
        EXPECT_TRUE(test::wait_until([&] { return http("GET", url(metrics_port, "/readyz")).status == 200; }, 20s))
            << serve.child.output();
        // The restart counts as done once the new server answered.
        EXPECT_TRUE(serve.child.wait_for_line("Backend mlx-lm restarted successfully", 10s)) << serve.child.output();
    }
    struct Case {
        std::string flavour;
        std::vector<std::string> env;
        std::string error;
    };
    const Case cases[] = {
        {"mlx-lm",
         {"FAKE_LLM_LOAD_FAIL=1"},
         "Error: the inference server (mlx-lm) did not load " + kModel +
             " within 3s; if the model needs longer, raise --load-timeout\n"},
        {"mlx-lm",
         {"FAKE_LLM_NO_HEALTH=1"},
         "Error: the inference server (mlx-lm) answers /health with 404 Not Found, so it cannot be watched: mlx_lm.server has "
         "/health from mlx-lm 0.24.1 on (0.29 or newer recommended). Upgrade it with: pip3 install -U mlx-lm\n"},
        {"vllm-mlx",
         {"FAKE_LLM_ERROR_STATUS=500"},
         "Error: the inference server (vllm-mlx) answered its first request for " + kModel +
             " with 500 Internal Server Error: simulated backend error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front());
        Sandbox box;
        install(box, c.flavour);
        for (const auto& e : c.env) box.set_env(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        const auto backend = test::free_port();
        const auto started = std::chrono::steady_clock::now();
        auto failed = box.run({"serve", "--local", "--port", std::to_string(test::free_port()), "--backend-port",
                               std::to_string(backend), "--load-timeout", "3"});
        EXPECT_EQ(failed.status.code, 1) << failed.out;
        EXPECT_EQ(failed.err, c.error) << failed.out;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // Nothing left running.
        EXPECT_EQ(http("GET", url(backend, "/health"), "", 2s).status, 0u);
    }
}

// vllm-mlx without continuous batching serves one request at a time: told to, a second one waits
// its turn instead of coming back empty.
TEST(RealServers, ASingleRequestEngineQueuesASecondRequest) {
    Sandbox box;
    install(box, "vllm-mlx");
    const auto api = test::free_port(), backend = test::free_port();
    auto config = test::node_config(backend);
    config.backend.model = kModel;
    config.backend.continuous_batching = false;
    box.write_config(config);
    Serving serve(box, {"serve", "--local", "--port", std::to_string(api)},
                  {"FAKE_LLM_DELAY_MS=200", "FAKE_LLM_TOKENS=5"});
    ASSERT_TRUE(serve.child.wait_for_line("Local API server listening on", 30s)) << serve.child.output();
    EXPECT_NE(serve.child.output().find(R"(", "--port", ")" + std::to_string(backend) + R"(", "--host", "127.0.0.1"])"),
              std::string::npos)
        << serve.child.output();
    std::vector<std::future<test::Answer>> answers;
    for (int i = 0; i < 2; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            return http("POST", url(api, "/v1/chat/completions"), R"({"stream":true,)" + kAsk + "}");
        }));
    }
    for (auto& f : answers) {
        const auto a = f.get();
        EXPECT_EQ(a.status, 200u);
        EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
        EXPECT_NE(a.body.find("\"content\":"), std::string::npos) << a.body;
    }
}
