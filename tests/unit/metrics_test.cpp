/*
 * Checks the metrics text, the request accounting behind it, the readiness reasons and the saved
 * state of a running serve. Most tests fill a Node or Histogram of their own and compare the
 * rendered text exactly, or search it for one line. The request test instead works on the shared
 * node that metrics::node() returns, so it compares counters with the values they had at its
 * start. The live state is written as JSON, read back, and removed from disk only by the process
 * id it records.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "metrics/live_state.h"
#include "metrics/metrics.h"
#include "support/temp_dir.h"

using namespace tolvi;
using namespace std::chrono_literals;

// A bucket counts the observations at or below its bound, so counts never fall from one line to
// the next. 40 ms first shows at 0.05, 2 s at 2.5, and 400 s lies past 300 and shows only in +Inf.
// The sum is in seconds: 0.003 + 0.04 + 2 + 400 = 402.043.
TEST(Metrics, HistogramBucketsAreCumulative) {
    metrics::Histogram h;
    for (const auto d : {3ms, 40ms, 2000ms}) h.observe(d);
    h.observe(std::chrono::seconds(400));
    std::string out;
    h.render(out, "x");
    EXPECT_EQ(out,
              "x_bucket{le=\"0.005\"} 1\nx_bucket{le=\"0.01\"} 1\nx_bucket{le=\"0.025\"} 1\nx_bucket{le=\"0.05\"} 2\n"
              "x_bucket{le=\"0.1\"} 2\nx_bucket{le=\"0.25\"} 2\nx_bucket{le=\"0.5\"} 2\nx_bucket{le=\"1\"} 2\n"
              "x_bucket{le=\"2.5\"} 3\nx_bucket{le=\"5\"} 3\nx_bucket{le=\"10\"} 3\nx_bucket{le=\"30\"} 3\n"
              "x_bucket{le=\"60\"} 3\nx_bucket{le=\"300\"} 3\nx_bucket{le=\"+Inf\"} 4\nx_sum 402.043\nx_count 4\n");
}

TEST(Metrics, LabelValuesAreEscaped) {
    metrics::Node n;
    // The model name holds a quote, a backslash and a line break. Each must come out as a
    // two-character escape, or the label would end early or split the line.
    const auto text = metrics::render(n, {"0.1.0", "vllm-mlx", "a\"b\\c\nd"});
    EXPECT_NE(text.find("tolvi_provider_info{version=\"0.1.0\",backend=\"vllm-mlx\",model=\"a\\\"b\\\\c\\nd\"} 1\n"),
              std::string::npos)
        << text;
}

// A request is in flight from its start to its one outcome; one dropped without an outcome is an
// error, and a second outcome changes nothing.
TEST(Metrics, RequestsCountOnce) {
    // The node is shared by the whole process, so earlier tests may have counted on it. Starting
    // values are kept and the checks below look at the increase.
    auto& n = metrics::node();
    const auto completed = n.requests[0].value(), errors = n.requests[1].value(), refused = n.requests[2].value();
    const auto timed = n.duration.count();
    {
        metrics::Request r;
        EXPECT_EQ(n.in_flight.value(), 1);
        r.first_chunk();
        r.first_chunk();
        r.finish(metrics::Outcome::Completed, 3, 4);
        // This late error must not count: the single error expected below comes from the dropped
        // request.
        r.finish(metrics::Outcome::Error);
        EXPECT_EQ(n.in_flight.value(), 0);
    }
    {
        metrics::Request dropped;
    }
    {
        metrics::Request r;
        r.finish(metrics::Outcome::Refused);
    }
    EXPECT_EQ(n.requests[0].value(), completed + 1);
    EXPECT_EQ(n.requests[1].value(), errors + 1);
    EXPECT_EQ(n.requests[2].value(), refused + 1);
    // The two timed requests are the completed one and the dropped one.
    EXPECT_EQ(n.duration.count(), timed + 2);  // a refusal is not timed
    EXPECT_EQ(n.in_flight.value(), 0);
}

TEST(Metrics, ReadinessReasons) {
    struct Case {
        int up;
        int connected;
        int stopping;
        const char* paused;
        bool coordinator;
        const char* reason;
    };
    // The table fixes which reason wins when several hold: shutting down goes before a pause, and
    // a pause before a backend or link that is down. A missing link matters only when a
    // coordinator is in use, as the second row shows.
    const Case cases[] = {
        {1, 1, 0, nullptr, true, nullptr},
        {1, 0, 0, nullptr, false, nullptr},
        {0, 1, 0, nullptr, true, "backend not ready"},
        {1, 0, 0, nullptr, true, "not connected to coordinator"},
        {1, 1, 1, nullptr, true, "shutting down"},
        // A pause stops the server and closes the link: the pause is what the probe should say.
        {0, 0, 0, "on battery power", true, "paused: on battery power"},
        {0, 0, 0, "in use", false, "paused: in use"},
        {0, 0, 1, "in use", true, "shutting down"},
    };
    for (const auto& c : cases) {
        metrics::Node n;
        n.backend_up.set(c.up);
        n.coordinator_connected.set(c.connected);
        n.shutting_down.set(c.stopping);
        if (c.paused) n.pause(c.paused);
        const auto got = metrics::not_ready_reason(n, c.coordinator);
        EXPECT_EQ(got.value_or(""), c.reason ? std::string(c.reason) : "");
    }
}

TEST(Metrics, PausedGaugeNamesTheReasonAndClearsOnResume) {
    metrics::Node n;
    const metrics::Info info{"1.0", "mlx-lm", "m"};
    // The leading line break in the searched text ties the match to the start of a line.
    EXPECT_NE(metrics::render(n, info).find("\ntolvi_paused{reason=\"\"} 0\n"), std::string::npos);
    n.pause("thermal state \"critical\"");
    EXPECT_GT(n.paused_since.value(), 0);
    EXPECT_NE(metrics::render(n, info).find("\ntolvi_paused{reason=\"thermal state \\\"critical\\\"\"} 1\n"),
              std::string::npos);
    n.resume();
    EXPECT_EQ(n.paused_since.value(), 0);
    EXPECT_EQ(n.pause_reason(), "");
    EXPECT_NE(metrics::render(n, info).find("\ntolvi_paused{reason=\"\"} 0\n"), std::string::npos);
}

TEST(LiveState, RoundTripsAndRefusesOtherFiles) {
    metrics::LiveState s;
    s.pid = 42;
    s.identity = {7, "tolvi-provider"};
    s.started_at = 1700000000;
    s.mode = "coordinator";
    s.model = "m \"x\"";
    s.backend_port = 8100;
    s.metrics_port = 9464;
    s.connected_since = 1700000005;
    s.completed = 3;
    s.errors = 1;
    s.refused = 2;
    s.prompt_tokens = 10;
    s.completion_tokens = 20;
    // The byte 0xff is not valid UTF-8. Writing the JSON replaces it with U+FFFD, the bytes ef bf
    // bd, so the round trip is compared as JSON text and not field by field.
    s.last_error = "backend error: \xff";
    auto back = metrics::from_json(metrics::to_json(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(metrics::to_json(*back), metrics::to_json(s));
    EXPECT_EQ(back->last_error, "backend error: \xef\xbf\xbd");
    // A process id must be present, be a number and not be zero.
    for (const char* bad : {"", "[]", "{}", R"({"pid":"1"})", R"({"pid":0})"})
        EXPECT_FALSE(metrics::from_json(bad)) << bad;

    // Removed at the end of serving only while it is still that serve's: another may have written it since.
    test::TempDir dir;
    const auto path = dir.path() / "serve.json";
    test::write(path, metrics::to_json(s));
    metrics::remove_live_state(path, 43);
    EXPECT_TRUE(std::filesystem::exists(path));
    metrics::remove_live_state(path, 42);
    EXPECT_FALSE(std::filesystem::exists(path));
}
