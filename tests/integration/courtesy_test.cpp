// serve on a Mac its owner uses: paused on battery, while the Mac is in use, outside its hours
// and while it runs hot, with the stand-ins switched mid-run; what a pause does to the coordinator
// link, the inference server, requests in flight, the local API, status, metrics and readiness,
// and how it resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/http.h"
#include "support/model_cache.h"
#include "support/sandbox.h"
#include "support/serving.h"

using namespace tolvi;
using namespace std::chrono_literals;
using test::Sandbox;

namespace {

const std::string kModel = "mlx-community/Qwen3.5-9B-MLX-4bit";
const std::string kStream = R"({"model":")" + kModel +
                            R"(","stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::size_t count_of(const std::string& out, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
}

// Polls `probe` until it holds; false after `limit`.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A simulated Mac with the fake inference server as vllm-mlx and one model in the cache.
struct Mac {
    Mac() {
        box.install_fake_vllm();
        test::add_model(box.home() / ".cache/huggingface/hub", kModel, 5 * test::kGiB,
                        R"({"model_type":"qwen3","num_parameters":9000000000})");
    }
    bool backend_up() const {
        return test::http("GET", "http://127.0.0.1:" + std::to_string(backend_port) + "/health", "", 2s).status == 200;
    }
    std::string local(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_port) + path; }
    std::string metrics(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(metrics_port) + path;
    }

    Sandbox box;
    unsigned short backend_port = test::free_port();
    unsigned short api_port = test::free_port();
    unsigned short metrics_port = test::free_port();
};

// Checks every second and resumes two seconds after the conditions allow, so a test sees a whole
// pause and resume in moments.
std::vector<std::string> quick(std::vector<std::string> args) {
    for (const char* a : {"--check-every", "1", "--resume-after", "2"}) args.emplace_back(a);
    return args;
}

// The slowest answer /livez on the metrics port gave, asked every 100 ms until a line holding
// `needle` came from `process`; nothing when the line did not come within `limit`. An answer that
// is not 200 counts as the longest wait the request allows.
std::optional<std::chrono::milliseconds> slowest_livez_until(test::Child& process, const std::string& needle,
                                                             const Mac& mac, std::chrono::milliseconds limit) {
    constexpr auto kAnswerLimit = 5s;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds slowest{0};
    while (!process.wait_for_line(needle, 100ms)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        const auto asked = std::chrono::steady_clock::now();
        const auto live = test::http("GET", mac.metrics("/livez"), "", kAnswerLimit);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                asked);
        slowest = std::max(slowest, live.status == 200 ? took : std::chrono::milliseconds(kAnswerLimit));
    }
    return slowest;
}

}  // namespace

// Coordinator mode on battery: the request in flight finishes, the link closes cleanly, the
// server stops; status, metrics and readiness say why; back on AC it starts the server, waits
// for it and registers again.
TEST(Courtesy, BatteryPausesTheNodeAndMainsPowerResumesIt) {
    Mac mac;
    test::DevCoordinator dc;
    test::Serving node(mac.box,
                       quick({"serve", "--coordinator", "ws://" + dc.url().substr(7) + "/ws/provider", "--backend-port",
                              std::to_string(mac.backend_port), "--metrics-port", std::to_string(mac.metrics_port),
                              "--pause-on-battery"}),
                       {"FAKE_LLM_TOKENS=20", "FAKE_LLM_DELAY_MS=100"});
    ASSERT_TRUE(dc.process().wait_for_line("registered #1", 30s)) << node.child.output();
    EXPECT_EQ(test::http("GET", mac.metrics("/readyz")).body, "ready\n");

    // A two-second answer is under way when the plug is pulled. (Each request's task logs the SIP
    // check as it starts; so did the start-up.)
    ASSERT_TRUE(node.child.wait_for_line("SIP check: System Integrity Protection is enabled", 10s));
    auto in_flight = std::async(std::launch::async,
                                [&] { return test::http("POST", dc.url() + "/v1/chat/completions", kStream); });
    ASSERT_TRUE(node.child.wait_for_line("SIP check: System Integrity Protection is enabled", 10s));
    mac.box.set("power", "battery");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: on battery power", 10s)) << node.child.output();
    EXPECT_TRUE(node.child.wait_for_line("Letting 1 request(s) in flight finish before pausing (at most 30s)...", 5s));
    const auto answer = in_flight.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.body.ends_with("data: [DONE]\n\n")) << answer.body;
    ASSERT_TRUE(dc.process().wait_for_line("provider disconnected: #1 (close frame)", 15s)) << node.child.output();
    EXPECT_TRUE(eventually([&] { return !mac.backend_up(); })) << "the inference server still runs while paused";

    const auto ready = test::http("GET", mac.metrics("/readyz"));
    EXPECT_EQ(ready.status, 503u);
    EXPECT_EQ(ready.body, "paused: on battery power\n");
    EXPECT_NE(test::http("GET", mac.metrics("/metrics")).body.find("\ntolvi_paused{reason=\"on battery power\"} 1\n"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return mac.box.run({"status"}).out.find("  Paused:         on battery power since ") != std::string::npos;
    }));
    // Nobody serves now: the coordinator has no node to send this to.
    EXPECT_NE(test::http("POST", dc.url() + "/v1/chat/completions", kStream).status, 200u);

    mac.box.set("power", "ac");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Resuming", 15s)) << node.child.output();
    ASSERT_TRUE(dc.process().wait_for_line("registered #2", 30s)) << node.child.output();
    EXPECT_TRUE(mac.backend_up());
    EXPECT_EQ(test::http("GET", mac.metrics("/readyz")).body, "ready\n");
    EXPECT_NE(test::http("GET", mac.metrics("/metrics")).body.find("\ntolvi_paused{reason=\"\"} 0\n"),
              std::string::npos);
    const auto after = test::http("POST", dc.url() + "/v1/chat/completions", kStream);
    EXPECT_EQ(after.status, 200u);
    EXPECT_TRUE(after.body.ends_with("data: [DONE]\n\n")) << after.body;
    EXPECT_TRUE(eventually([&] { return mac.box.run({"status"}).out.find("Paused:") == std::string::npos; }));

    EXPECT_EQ(node.interrupt(), 0);
    EXPECT_EQ(count_of(node.child.output(), "Pausing:"), 1u) << node.child.output();
    EXPECT_FALSE(mac.backend_up());
}

// A stretch's start-up work (the model scan, the binary's hash, the enclave helper's attestation)
// leaves the metrics port answering: with the helper taking three seconds, /livez answers within a
// second from the moment the helper is started until the coordinator has its registration, at the
// first start and again at the resume.
TEST(Courtesy, LivezAnswersWhileAStretchDoesItsStartUpWork) {
    Mac mac;
    constexpr auto kHelperTakes = 3s;
    mac.box.set("tolvi-enclave.delay", std::to_string(kHelperTakes.count()));
    test::DevCoordinator dc;
    test::Serving node(mac.box, quick({"serve", "--coordinator", "ws://" + dc.url().substr(7) + "/ws/provider",
                                       "--backend-port", std::to_string(mac.backend_port), "--metrics-port",
                                       std::to_string(mac.metrics_port), "--pause-on-battery"}));
    ASSERT_TRUE(node.child.wait_for_line("Generating Secure Enclave attestation via", 30s)) << node.child.output();
    const auto first = slowest_livez_until(dc.process(), "registered #1", mac, 30s);
    ASSERT_TRUE(first) << node.child.output();
    EXPECT_LT(*first, 1s);

    mac.box.set("power", "battery");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: on battery power", 10s)) << node.child.output();
    ASSERT_TRUE(dc.process().wait_for_line("provider disconnected: #1", 15s)) << node.child.output();
    mac.box.set("power", "ac");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Resuming", 15s)) << node.child.output();
    ASSERT_TRUE(node.child.wait_for_line("Generating Secure Enclave attestation via", 30s)) << node.child.output();
    const auto attesting = std::chrono::steady_clock::now();
    const auto resumed = slowest_livez_until(dc.process(), "registered #2", mac, 30s);
    ASSERT_TRUE(resumed) << node.child.output();
    EXPECT_LT(*resumed, 1s);
    // The helper's seconds lay inside the stretch that was watched.
    EXPECT_GE(std::chrono::steady_clock::now() - attesting, kHelperTakes);
    EXPECT_EQ(node.interrupt(), 0);
}

// Local-only mode started while the owner is at the keyboard: the model is not loaded, and the
// local API says it is paused, and why, until the Mac has been left alone long enough.
TEST(Courtesy, LocalApiAnswersPausedWhileTheMacIsInUse) {
    Mac mac;
    mac.box.set("idle_seconds", "3");
    test::Serving node(mac.box, quick({"serve", "--local", "--port", std::to_string(mac.api_port), "--backend-port",
                                       std::to_string(mac.backend_port), "--pause-when-active", "1"}));
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: in use", 15s)) << node.child.output();
    ASSERT_TRUE(node.child.wait_for_line("Local API server listening on", 10s)) << node.child.output();

    const auto refused = test::http("POST", mac.local("/v1/chat/completions"), kStream);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.type, "application/json");
    EXPECT_EQ(refused.retry_after, "60");
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"node_paused","message":"This node is paused: in use. Try again later.",)"
              R"("param":null,"type":"server_error"}})");
    const auto health = test::http("GET", mac.local("/health"));
    EXPECT_EQ(health.status, 503u);
    EXPECT_EQ(health.body, "paused: in use");
    EXPECT_EQ(test::http("GET", mac.local("/v1/models")).status, 503u);
    EXPECT_EQ(node.child.output().find("Starting vllm-mlx"), std::string::npos) << "the model was loaded while paused";

    mac.box.set("idle_seconds", "75");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Resuming", 15s)) << node.child.output();
    ASSERT_TRUE(node.child.wait_for_line("Backend URL:", 30s)) << node.child.output();
    const auto served = test::http("POST", mac.local("/v1/chat/completions"), kStream);
    EXPECT_EQ(served.status, 200u);
    EXPECT_TRUE(served.body.ends_with("data: [DONE]\n\n")) << served.body;

    // Back at the keyboard: paused again, the server stopped.
    mac.box.set("idle_seconds", "0");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: in use", 15s)) << node.child.output();
    EXPECT_TRUE(eventually([&] { return !mac.backend_up(); }));
    EXPECT_EQ(test::http("POST", mac.local("/v1/chat/completions"), kStream).status, 503u);
    EXPECT_EQ(node.interrupt(), 0);
    EXPECT_EQ(count_of(node.child.output(), "Local-only mode on port"), 1u);
}

// A condition that flaps pauses once, and the node resumes only after it has held still for the
// whole hold; a pause under way takes the newer reason; a tool that breaks is one warning, and
// the node serves on.
TEST(Courtesy, HeatPausesOnceThroughFlappingAndABrokenToolIsOneWarning) {
    Mac mac;
    test::Serving node(mac.box, {"serve", "--local", "--port", std::to_string(mac.api_port), "--backend-port",
                                 std::to_string(mac.backend_port), "--pause-when-hot", "--check-every", "1",
                                 "--resume-after", "4"});
    ASSERT_TRUE(node.child.wait_for_line("Local API server listening on", 30s)) << node.child.output();

    mac.box.set("thermal", "heavy");
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: thermal state serious", 10s))
        << node.child.output();
    mac.box.set("thermal", "trapping");
    EXPECT_TRUE(
        eventually([&] { return test::http("GET", mac.local("/health")).body == "paused: thermal state critical"; }));

    mac.box.set("thermal", "nominal");
    std::this_thread::sleep_for(2s);
    mac.box.set("thermal", "heavy");
    std::this_thread::sleep_for(1500ms);
    mac.box.set("thermal", "nominal");
    const auto settled = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Resuming", 20s)) << node.child.output();
    // Checked once a second: the hold of 4 s may be seen up to a check early.
    EXPECT_GE(std::chrono::steady_clock::now() - settled, 3s);
    EXPECT_EQ(count_of(node.child.output(), "Pausing:"), 1u) << node.child.output();
    ASSERT_TRUE(
        eventually([&] { return test::http("POST", mac.local("/v1/chat/completions"), kStream).status == 200; }));

    mac.box.set("notifyutil.fail", "notifyutil: broken");
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(test::http("POST", mac.local("/v1/chat/completions"), kStream).status, 200u);
    const auto& out = node.child.output();
    EXPECT_EQ(count_of(out,
                       "WARN tolvi_provider::pause: Could not read the thermal state (notifyutil -g "
                       "com.apple.system.thermalpressurelevel: notifyutil: broken); it counts as allowing the node "
                       "to serve"),
              1u)
        << out;
    mac.box.unset("notifyutil.fail");
    EXPECT_TRUE(node.child.wait_for_line("INFO tolvi_provider::pause: The thermal state can be read again", 10s));
    EXPECT_EQ(node.interrupt(), 0);
}

// Outside its hours at start: nothing is loaded, readiness says why, and an interrupt ends it.
TEST(Courtesy, OutsideItsHoursTheNodeWaitsWithoutLoading) {
    Mac mac;
    mac.box.set_env("TZ", "UTC0");
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int in_two_hours = (utc.tm_hour * 60 + utc.tm_min + 120) % 1440;
    char window[16];
    std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", in_two_hours / 60, in_two_hours % 60,
                  (in_two_hours + 60) % 1440 / 60, (in_two_hours + 60) % 60);
    test::Serving node(mac.box, quick({"serve", "--local", "--port", std::to_string(mac.api_port), "--backend-port",
                                       std::to_string(mac.backend_port), "--metrics-port",
                                       std::to_string(mac.metrics_port), "--hours", window}));
    ASSERT_TRUE(node.child.wait_for_line("INFO tolvi_provider: Pausing: outside serving hours", 15s))
        << node.child.output();
    EXPECT_TRUE(eventually(
        [&] { return test::http("GET", mac.metrics("/readyz")).body == "paused: outside serving hours\n"; }));
    EXPECT_EQ(node.interrupt(), 0);
    EXPECT_NE(node.child.output().find("Shutting down..."), std::string::npos);
    EXPECT_EQ(node.child.output().find("Starting vllm-mlx"), std::string::npos);
}

TEST(Courtesy, BadValuesAreRefusedAtStartNamingTheOption) {
    Sandbox box;
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {{"--hours", "09:00-09:00"},
         2,
         "error: --hours: invalid value '09:00-09:00': the window starts and ends at the same time, so it has no length"},
        {{"--hours", "25:00-07:00"},
         2,
         "error: --hours: invalid value '25:00-07:00': give the window as HH:MM-HH:MM on the 24-hour clock, such as "
         "22:00-07:00"},
        {{"--pause-when-active", "0"},
         2,
         "error: --pause-when-active: invalid value '0': give whole minutes from 1 to 1440"},
        {{"--pause-when-active", "soon"}, 2, "error: --pause-when-active: invalid value 'soon'"},
        {{"--check-every", "0"}, 1, "--check-every must be at least 1 second"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"serve", "--local"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto out = box.run(args);
        EXPECT_EQ(out.status.code, c.code) << c.args[0];
        EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
    }

    // The launchd service takes them as serve does, and refuses what serve refuses.
    const auto bad = box.run({"service", "install", "--pause-when-active", "0"});
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_NE(bad.err.find("Error: these are not valid serve options:\nerror: --pause-when-active: invalid value '0'"),
              std::string::npos)
        << bad.err;
    const auto installed = box.run({"service", "install", "--pause-on-battery", "--pause-when-active", "10", "--hours",
                                    "22:00-07:00", "--pause-when-hot"});
    ASSERT_EQ(installed.status.code, 0) << installed.err;
    EXPECT_NE(box.run({"service", "status"})
                  .out.find(
                      "  Options:    --pause-on-battery --pause-when-active 10 --hours 22:00-07:00 --pause-when-hot\n"),
              std::string::npos);
}
