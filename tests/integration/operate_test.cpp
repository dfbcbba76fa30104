// Running a node unattended: the version, the launchd agent, metrics and readiness, the live
// state in status, following the log, and the local API's key.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/http.h"
#include "support/model_cache.h"
#include "support/sandbox.h"
#include "support/serving.h"
#include "support/wait.h"

using namespace tolvi;
using namespace std::chrono_literals;
using test::Sandbox;
using test::Serving;
using test::wait_until;

namespace {

// One exchange with request headers; the answer's status and body.
test::Answer exchange(const std::string& method, const std::string& url, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    // Runs one request on a private io_context driven by the calling thread, so the caller needs
    // no event loop of its own. A failed send comes back as a default-constructed Answer rather
    // than as an error.
    boost::asio::io_context io;
    net::Request request;
    request.method = method;
    request.url = url;
    request.body = body;
    for (auto& [k, v] : headers) request.headers.emplace_back(k, v);
    // A coroutine lambda reaches its captures through the closure object, not through a copy in
    // the coroutine frame. Keeping it in a named variable makes the captures last until io.run()
    // returns; calling a temporary lambda here would leave them dangling.
    auto task = [&]() -> boost::asio::awaitable<test::Answer> {
        test::Answer a;
        auto client = net::HttpClient::create({.timeout = std::chrono::seconds(30)}).value();
        auto r = co_await client.send(request);
        if (!r) co_return a;
        a.status = r->status();
        a.type = r->header("content-type").value_or("");
        a.body = (co_await r->read_all()).value_or("");
        co_return a;
    };
    // The future carries the Answer, or an exception thrown in the coroutine, out to this thread.
    // run() must come before get(): nothing else drives the io_context, so get() on its own would
    // block for good.
    auto f = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    return f.get();
}

// serve with the fake inference server, its output collected.
const std::string kChat =
    R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":false,"messages":[{"role":"user","content":"a b"}]})";
// Differs from kChat just in the stream flag. Each request is counted as 2 prompt and 8 completion
// tokens, so sending both once gives the totals 4 and 16 that status is checked for.
const std::string kStream =
    R"({"model":"mlx-community/Qwen3.5-9B-MLX-4bit","stream":true,"messages":[{"role":"user","content":"a b"}]})";

// The value of an unlabelled or labelled sample in Prometheus text; -1 when absent.
double sample(const std::string& text, const std::string& series) {
    for (const auto& line : test::lines_of(text)) {
        // rfind with position 0 is a prefix test. The added space ends the name, so a series does
        // not match a longer one that starts the same way. For "tolvi_backend_up 1" the value
        // starts at size() + 1 and reads as 1. A labelled series must be passed with its labels
        // exactly as printed.
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    // No check expects -1, so comparing a sample with 0 also proves that the series is exported
    // and not merely missing.
    return -1;
}

std::string python_plist_json(const std::filesystem::path& plist) {
    // Python's plistlib parses the file, which makes the check independent of the code that wrote
    // it. The result is JSON text for the caller to parse.
    auto out = platform::run("python3",
                             {"-c",
                              "import json, plistlib, sys\n"
                              "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f), sort_keys=True))",
                              plist.string()});
    // The fallback text is not valid JSON, so a missing python3 or a broken plist makes the
    // caller's parse throw and the test fail, instead of comparing against something empty.
    return out && out->success() ? out->out : "unreadable: " + (out ? out->err : out.error().message());
}

}  // namespace

// Both flags must print one line, "tolvi-provider 0.1.0 (<commit>)", on stdout and leave stderr
// empty.
TEST(Version, LongAndShortFlag) {
    Sandbox box;
    for (const char* flag : {"--version", "-V"}) {
        const auto out = box.run({flag});
        EXPECT_EQ(out.status.code, 0) << flag;
        EXPECT_EQ(out.err, "");
        // This has to be an ASSERT: the substr below starts at position 22 and would throw on
        // shorter output.
        ASSERT_TRUE(out.out.starts_with("tolvi-provider 0.1.0 (")) << out.out;
        // The prefix is 22 characters long and the closing ")\n" is 2, hence size - 24. With
        // "unknown" in the brackets the output has 31 characters, and 31 - 24 = 7 is the length of
        // that word.
        const std::string commit = out.out.substr(22, out.out.size() - 24);
        EXPECT_TRUE(out.out.ends_with(")\n")) << out.out;
        // find_first_not_of returns npos for an empty string too, so emptiness is ruled out
        // separately. Otherwise "()" would pass as a hex commit.
        EXPECT_TRUE(commit == "unknown" ||
                    (!commit.empty() && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
            << commit;
    }
}

// Walks one agent through its whole life in a single sandbox. The steps depend on each other: the
// launchctl calls pile up in one log, and each status reflects the install before it.
TEST(Service, InstallStatusReinstallUninstall) {
    Sandbox box;
    const auto plist = box.home() / "Library/LaunchAgents/io.tolvi.provider.plist";
    // Asking about an agent that is not installed is no error, so the exit code is 0. This run
    // also accounts for the first "print" entry in the call log checked below.
    const auto status_before = box.run({"service", "status"});
    EXPECT_EQ(status_before.status.code, 0) << status_before.err;
    EXPECT_EQ(status_before.out,
              "Service io.tolvi.provider:\n"
              "  Installed:  no (install with: tolvi-provider service install [serve options])\n"
              "  launchd:    not loaded\n");

    const auto installed = box.run({"service", "install", "--coordinator", "wss://c.example/ws/provider", "--model",
                                    "mlx-community/Qwen3.5-9B-MLX-4bit", "--metrics-port", "9464"});
    ASSERT_EQ(installed.status.code, 0) << installed.err;
    const auto log = (box.tmp() / "tolvi-provider.log").string();
    // The reported program path is compared in canonical form, absolute and with symlinks
    // resolved, so a test binary reached through a symlink still matches.
    const auto exe = std::filesystem::canonical(test::binary()).string();
    EXPECT_EQ(
        installed.out,
        "Installed the launchd agent io.tolvi.provider\n"
        "  Plist:    " +
            plist.string() +
            "\n"
            "  Runs:     " +
            exe +
            " serve --coordinator wss://c.example/ws/provider --model mlx-community/Qwen3.5-9B-MLX-4bit --metrics-port 9464\n"
            "  Logs:     " +
            log +
            "\n"
            "It starts now and at every login, and is restarted if it fails.\n"
            "Follow the logs with: tolvi-provider logs -f\n");

    // The property list as launchd reads it.
    std::string path_env;
    // Entries have the form NAME=value, so dropping the 5 characters of "PATH=" leaves the value.
    // The agent is expected to carry the PATH that install itself ran with.
    for (const auto& e : box.environment()) {
        if (e.rfind("PATH=", 0) == 0) path_env = e.substr(5);
    }
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string, and into an array otherwise. That is why KeepAlive needs its double braces to be
    // an object, while the eight program arguments become an array. SuccessfulExit false tells
    // launchd to restart the agent after a failure but not after a clean exit.
    const nlohmann::json expected = {
        {"Label", "io.tolvi.provider"},
        {"ProgramArguments",
         {exe, "serve", "--coordinator", "wss://c.example/ws/provider", "--model", "mlx-community/Qwen3.5-9B-MLX-4bit",
          "--metrics-port", "9464"}},
        {"RunAtLoad", true},
        {"KeepAlive", {{"SuccessfulExit", false}}},
        {"StandardOutPath", log},
        {"StandardErrorPath", log},
        {"EnvironmentVariables", {{"PATH", path_env}}},
    };
    // JSON objects compare by content, so the order of keys in the plist does not matter, while
    // the order of the program arguments does.
    EXPECT_EQ(nlohmann::json::parse(python_plist_json(plist)), expected);

    const auto uid = std::to_string(::getuid());
    // Rereads the log at each call. It is not cleared during the test, so later expectations
    // repeat the earlier entries and add to them.
    const auto calls = [&] { return test::read(box.sim() / "calls.log"); };
    // The print comes from the status run, the other two from install. Install issues bootout
    // before bootstrap even the first time, when nothing is loaded, so first and repeated installs
    // follow the same path.
    EXPECT_EQ(calls(), "launchctl\tprint\tgui/" + uid +
                           "/io.tolvi.provider\n"
                           "launchctl\tbootout\tgui/" +
                           uid +
                           "/io.tolvi.provider\n"
                           "launchctl\tbootstrap\tgui/" +
                           uid + "\t" + plist.string() + "\n");

    box.set("launchctl.state", "state=running\npid=4242\n");
    const auto running = box.run({"service", "status"});
    EXPECT_EQ(
        running.out,
        "Service io.tolvi.provider:\n"
        "  Installed:  " +
            plist.string() +
            "\n"
            "  Options:    --coordinator wss://c.example/ws/provider --model mlx-community/Qwen3.5-9B-MLX-4bit --metrics-port 9464\n"
            "  launchd:    running (pid 4242)\n");

    // Installing again replaces the options and reloads the agent.
    ASSERT_EQ(box.run({"service", "install", "--local", "--port", "8001"}).status.code, 0);
    // The pair of calls that one install makes. The expected log below contains it twice, with the
    // print of the second status run between the two.
    const std::string load = "launchctl\tbootout\tgui/" + uid +
                             "/io.tolvi.provider\n"
                             "launchctl\tbootstrap\tgui/" +
                             uid + "\t" + plist.string() + "\n";
    // Must be compared before the next status run, which would add another print to the log.
    EXPECT_EQ(calls(), "launchctl\tprint\tgui/" + uid + "/io.tolvi.provider\n" + load + "launchctl\tprint\tgui/" + uid +
                           "/io.tolvi.provider\n" + load);
    EXPECT_NE(box.run({"service", "status"}).out.find("  Options:    --local --port 8001\n"), std::string::npos)
        << calls();

    const auto removed = box.run({"service", "uninstall"});
    EXPECT_EQ(removed.status.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Stopped the launchd agent io.tolvi.provider\nRemoved " + plist.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(plist));
    // Uninstall removes its own plist and leaves the directory, which other agents share.
    EXPECT_TRUE(std::filesystem::exists(box.home() / "Library/LaunchAgents"));
    // A second uninstall finds nothing and still exits with 0, so scripts can call it without
    // checking first.
    const auto again = box.run({"service", "uninstall"});
    EXPECT_EQ(again.status.code, 0);
    EXPECT_EQ(again.out, "The launchd agent io.tolvi.provider is not installed; nothing to do.\n");
}

// Each block has a sandbox of its own, so the files and launchctl settings of one failure cannot
// influence the next.
TEST(Service, BadInput) {
    {
        Sandbox box;
        // 99999 is above 65535, the highest port. Install passes its options through the same
        // checks as serve, so a mistake shows up now and not when launchd first starts the agent.
        const auto bad = box.run({"service", "install", "--port", "99999"});
        EXPECT_EQ(bad.status.code, 1);
        EXPECT_NE(bad.err.find("Error: these are not valid serve options:\nerror: --port: invalid value '99999'"),
                  std::string::npos)
            << bad.err;
        // The options are checked before anything is written: not even the Library directory has
        // been created.
        EXPECT_FALSE(std::filesystem::exists(box.home() / "Library"));
        // An unknown action is a usage error with exit code 2, whereas options that a known action
        // cannot accept end with 1, as in the next case.
        const auto unknown = box.run({"service", "restart"});
        EXPECT_EQ(unknown.status.code, 2);
        EXPECT_NE(unknown.err.find("restart"), std::string::npos) << unknown.err;
        const auto extra = box.run({"service", "status", "--local"});
        EXPECT_EQ(extra.status.code, 1);
        EXPECT_EQ(extra.err, "Error: service status takes no options\n");
    }
    {
        // launchctl refuses: the error says so, and the written plist stays for loading by hand.
        Sandbox box;
        box.set("launchctl.fail", "Bootstrap failed: 5: Input/output error\n");
        const auto failed = box.run({"service", "install"});
        EXPECT_EQ(failed.status.code, 1);
        EXPECT_NE(failed.err.find("Error: launchctl bootstrap failed: Bootstrap failed: 5: Input/output error"),
                  std::string::npos)
            << failed.err;
        EXPECT_TRUE(std::filesystem::exists(box.home() / "Library/LaunchAgents/io.tolvi.provider.plist"));
    }
    {
        Sandbox box;
        box.hide_programs({});
        box.set_path((box.root() / "visible-bin").string());  // the system's programs, no stand-ins
        // Being unable to ask launchctl is reported as an error with exit code 1, and must not
        // pass for an agent that is not loaded.
        const auto missing = box.run({"service", "status"});
        EXPECT_EQ(missing.status.code, 1);
        EXPECT_NE(missing.err.find("cannot run launchctl"), std::string::npos) << missing.err;
    }
    {
        Sandbox box;
        std::filesystem::create_directories(box.home() / "Library/LaunchAgents");
        ::chmod((box.home() / "Library/LaunchAgents").c_str(), 0500);
        // Mode 0500 lets the owner list and enter the directory but not create files in it, so
        // writing the plist fails. The directory is made writable again before the results are
        // looked at.
        const auto unwritable = box.run({"service", "install"});
        ::chmod((box.home() / "Library/LaunchAgents").c_str(), 0700);
        // Root is not bound by permission bits, so under root the install can succeed and there is
        // nothing to check.
        if (::geteuid() != 0) {
            EXPECT_EQ(unwritable.status.code, 1);
            EXPECT_NE(unwritable.err.find("cannot write " +
                                          (box.home() / "Library/LaunchAgents/io.tolvi.provider.plist").string()),
                      std::string::npos)
                << unwritable.err;
        }
    }
}

// What serve would refuse at every start, install refuses with serve's own words, before it
// writes or loads anything: the agent would otherwise fail and be restarted for ever.
TEST(Service, InstallRefusesWhatServeRefusesAtStart) {
    Sandbox box;
    box.install_fake_vllm();
    const auto key = box.root() / "key";
    test::write(key, "k\n");
    ::chmod(key.c_str(), 0644);
    const std::vector<std::vector<std::string>> cases = {
        {"--api-key-file", "/etc/hostname"},
        {"--stall-timeout", "0"},
        {"--check-every", "0"},
        {"--local", "--host", "not-an-ip"},
        {"--coordinator", "http://c.example/ws/provider"},
        {"--local", "--api-key-file", "/nonexistent"},
        {"--local", "--api-key-file", key.string()},
    };
    for (const auto& args : cases) {
        std::vector<std::string> serve{"serve"}, install{"service", "install"};
        serve.insert(serve.end(), args.begin(), args.end());
        install.insert(install.end(), args.begin(), args.end());
        const auto by_serve = box.run(serve);
        const auto by_install = box.run(install);
        EXPECT_EQ(by_serve.status.code, 1) << args.back() << ": " << by_serve.err;
        EXPECT_TRUE(by_serve.err.starts_with("Error: ")) << by_serve.err;
        EXPECT_EQ(by_install.status.code, by_serve.status.code) << args.back();
        EXPECT_EQ(by_install.err, by_serve.err) << args.back();
        EXPECT_EQ(by_install.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(box.home() / "Library/LaunchAgents/io.tolvi.provider.plist"));
    EXPECT_EQ(test::read(box.sim() / "calls.log").find("launchctl"), std::string::npos);
}

// launchd starts the agent in /: a key file named relative to where install ran is written as
// its full path, in either spelling of the option.
TEST(Service, InstallMakesARelativeKeyFileAbsolute) {
    Sandbox box;
    const auto plist = box.home() / "Library/LaunchAgents/io.tolvi.provider.plist";
    test::write(box.home() / "key.txt", "k\n");
    ::chmod((box.home() / "key.txt").c_str(), 0600);
    const auto full = (box.home() / "key.txt").string();
    for (const auto& [given, written] : {std::pair{std::vector<std::string>{"--api-key-file", "key.txt"},
                                                   std::vector<std::string>{"--api-key-file", full}},
                                         {{"--api-key-file=./key.txt"}, {"--api-key-file=" + full}}}) {
        std::vector<std::string> args{"service", "install", "--local"};
        args.insert(args.end(), given.begin(), given.end());
        const auto installed = box.run(args);
        ASSERT_EQ(installed.status.code, 0) << installed.err;
        nlohmann::json expected = {std::filesystem::canonical(test::binary()).string(), "serve", "--local"};
        for (const auto& w : written) expected.push_back(w);
        EXPECT_EQ(nlohmann::json::parse(python_plist_json(plist))["ProgramArguments"], expected);
    }
}

// The property list is a new file renamed into place: a world-writable one there before, or one
// hard-linked to another file, is replaced, never written through.
TEST(Service, PlistIsReplacedNotWrittenThrough) {
    Sandbox box;
    const auto plist = box.home() / "Library/LaunchAgents/io.tolvi.provider.plist";
    const auto other = box.root() / "other";
    test::write(other, "other\n");
    std::filesystem::create_directories(plist.parent_path());
    ASSERT_EQ(::link(other.c_str(), plist.c_str()), 0);
    ::chmod(plist.c_str(), 0666);
    struct stat before{};
    ASSERT_EQ(::stat(plist.c_str(), &before), 0);

    // Every character XML can carry, escaped where it must be, reads back as given.
    const std::string model = "a&b<c>\"d'e \xc3\xa9";
    const auto installed = box.run({"service", "install", "--model", model});
    ASSERT_EQ(installed.status.code, 0) << installed.err;
    EXPECT_EQ(test::read(other), "other\n");
    struct stat after{};
    ASSERT_EQ(::stat(plist.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(static_cast<unsigned>(after.st_nlink), 1u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<unsigned>(after.st_mode & 0777), 0644u & ~static_cast<unsigned>(mask));
    EXPECT_EQ(nlohmann::json::parse(python_plist_json(plist))["ProgramArguments"].back(), model);
    for (const auto& entry : std::filesystem::directory_iterator(plist.parent_path())) {
        EXPECT_EQ(entry.path().filename(), plist.filename()) << "left beside it: " << entry.path();
    }

    // A link in its place is left as it is, and so is what it points to.
    std::filesystem::remove(plist);
    std::filesystem::create_symlink(other, plist);
    const auto linked = box.run({"service", "install"});
    EXPECT_EQ(linked.status.code, 1);
    EXPECT_NE(linked.err.find("refusing to write " + plist.string() + ": it is a symbolic link"), std::string::npos)
        << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(plist));
    EXPECT_EQ(test::read(other), "other\n");
}

// What XML 1.0 cannot carry, not even escaped, is refused before anything is written or loaded.
TEST(Service, InstallRefusesTextAPlistCannotCarry) {
    Sandbox box;
    const auto plist = box.home() / "Library/LaunchAgents/io.tolvi.provider.plist";
    const std::vector<std::pair<std::string, std::string>> models = {
        {"a\x01z", "a\\x01z"},
        {"a\nz", "a\\nz"},
        {"a\x7fz", "a\\x7fz"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"a\xef\xbf\xbfz", "a\xef\xbf\xbfz"},
    };
    for (const auto& [model, shown] : models) {
        const auto refused = box.run({"service", "install", "--model", model});
        EXPECT_EQ(refused.status.code, 1) << shown;
        EXPECT_EQ(refused.err, "Error: the serve option '" + shown +
                                   "' holds a control character or invalid UTF-8, which a launchd property list "
                                   "cannot carry\n");
    }
    box.prepend_path("/opt/a\tb");
    const auto bad_path = box.run({"service", "install"});
    EXPECT_EQ(bad_path.status.code, 1);
    EXPECT_TRUE(bad_path.err.starts_with("Error: PATH '/opt/a\\tb:")) << bad_path.err;
    EXPECT_FALSE(std::filesystem::exists(plist));
    EXPECT_EQ(test::read(box.sim() / "calls.log").find("launchctl"), std::string::npos);
}

// Sends a known mix of requests to a local node and expects the metrics endpoint and the status
// command to agree on the counts, then takes the backend's health away and gives it back.
TEST(Metrics, CountersReadinessAndLiveStatus) {
    Sandbox box;
    box.install_fake_vllm();
    // The fake server gets this path in its environment. It reports itself unhealthy while the
    // file exists, and the file does not exist yet.
    const auto flag = box.root() / "unhealthy";
    const auto api = test::free_port(), backend = test::free_port(), port = test::free_port();
    Serving node(box,
                 {"serve", "--local", "--port", std::to_string(api), "--backend-port", std::to_string(backend),
                  "--metrics-port", std::to_string(port)},
                 {"FAKE_LLM_HEALTH_FILE=" + flag.string()});
    // The first requests below are not retried, so the API and the metrics endpoint must both
    // answer once this line has appeared.
    ASSERT_TRUE(node.child.wait_for_line("Local API server listening on")) << node.child.output();
    const std::string metrics = "http://127.0.0.1:" + std::to_string(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(api);

    EXPECT_EQ(test::http("GET", metrics + "/livez").body, "ok\n");
    auto ready = test::http("GET", metrics + "/readyz");
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.body, "ready\n");
    EXPECT_EQ(test::http("GET", metrics + "/nope").status, 404u);

    // One plain answer, one streamed answer and one refusal. The body "\xff" is neither JSON nor
    // valid UTF-8, so it is turned down with 400.
    EXPECT_EQ(test::http("POST", base + "/v1/chat/completions", kChat).status, 200u);
    EXPECT_EQ(test::http("POST", base + "/v1/chat/completions", kStream).status, 200u);
    EXPECT_EQ(test::http("POST", base + "/v1/chat/completions", "\xff").status, 400u);

    const auto scraped = test::http("GET", metrics + "/metrics");
    EXPECT_EQ(scraped.status, 200u);
    EXPECT_EQ(scraped.type, "text/plain; version=0.0.4; charset=utf-8");
    const auto& text = scraped.body;
    EXPECT_NE(
        text.find(
            "tolvi_provider_info{version=\"0.1.0\",backend=\"vllm-mlx\",model=\"mlx-community/Qwen3.5-9B-MLX-4bit\"} 1\n"),
        std::string::npos)
        << text;
    // The two 200 answers count as completed and the 400 as refused. Refusals are kept apart from
    // errors, which stay at 0 but must still be present, since an absent series would read as -1.
    EXPECT_EQ(sample(text, "tolvi_requests_total{outcome=\"completed\"}"), 2);
    EXPECT_EQ(sample(text, "tolvi_requests_total{outcome=\"refused\"}"), 1);
    EXPECT_EQ(sample(text, "tolvi_requests_total{outcome=\"error\"}"), 0);
    EXPECT_EQ(sample(text, "tolvi_requests_in_flight"), 0);
    // The count is 2, not 3, because the refused request is not timed. Histogram buckets are
    // cumulative, so the +Inf bucket has to equal the count.
    EXPECT_EQ(sample(text, "tolvi_request_duration_seconds_count"), 2);
    EXPECT_EQ(sample(text, "tolvi_request_duration_seconds_bucket{le=\"+Inf\"}"), 2);
    // Just the streamed request has a first chunk to time, hence 1 where the duration count is 2.
    EXPECT_EQ(sample(text, "tolvi_time_to_first_chunk_seconds_count"), 1);
    EXPECT_EQ(sample(text, "tolvi_backend_up"), 1);
    EXPECT_EQ(sample(text, "tolvi_coordinator_connected"), 0);
    // The exposition is one that Prometheus' own checker accepts.
    auto checked = platform::run("promtool", {"check", "metrics"}, {.stdin_data = text});
    ASSERT_TRUE(checked) << "promtool is missing: scripts/setup installs it";
    EXPECT_TRUE(checked->success()) << checked->out << checked->err;

    // While serving, status shows the node from its live state. The file is rewritten at most once a
    // second, so one write may hold the completions and the next the refusal: wait for the whole block.
    const std::string block = "  Serving:        mlx-community/Qwen3.5-9B-MLX-4bit on backend port " +
                              std::to_string(backend) +
                              "\n"
                              "  Coordinator:    — (local-only mode)\n"
                              "  Requests:       2 completed, 0 failed, 1 refused, 0 in flight\n"
                              "  Tokens:         4 prompt, 16 completion\n"
                              "  Metrics:        " +
                              metrics + "/metrics\n";
    // Declared outside the loop so that the last output stays available, both for the failure
    // message and for the two checks after it, which then look at the same output that contained
    // the block.
    std::string shown;
    EXPECT_TRUE(wait_until([&] { return (shown = box.run({"status"}).out).find(block) != std::string::npos; }, 5s))
        << shown;
    EXPECT_NE(shown.find("\nNode:\n  Running since:  "), std::string::npos) << shown;
    EXPECT_NE(shown.find("(pid " + std::to_string(node.child.pid()) + ")\n"), std::string::npos) << shown;

    // An unhealthy server makes the node unready, and ready again once it recovers.
    test::write(flag, "");
    // The node notices the change with some delay, so the endpoint is polled. While the backend is
    // down the body names the reason and the status is 503.
    EXPECT_TRUE(wait_until([&] { return test::http("GET", metrics + "/readyz").body == "backend not ready\n"; }, 15s));
    EXPECT_EQ(test::http("GET", metrics + "/readyz").status, 503u);
    std::filesystem::remove(flag);
    EXPECT_TRUE(wait_until([&] { return test::http("GET", metrics + "/readyz").status == 200; }, 30s));

    EXPECT_EQ(node.interrupt(), 0) << node.child.output();
    // A clean stop removes the live-state file, so a later status does not find a node that has
    // gone.
    EXPECT_FALSE(std::filesystem::exists(box.home() / ".tolvi/serve.json"));
}

TEST(Metrics, ATakenPortEndsServeBeforeAnythingStarts) {
    Sandbox box;
    box.install_fake_vllm();
    // Binding to port 0 lets the system choose a free port, which the script prints and then holds
    // for 60 seconds. The flush is needed because Python buffers output to a pipe, and the test
    // would otherwise wait for a line stuck in the buffer.
    test::Child holder("python3", {"-c",
                                   "import socket, time\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                   "print(s.getsockname()[1], flush=True); time.sleep(60)"});
    // The empty pattern matches whatever line comes first, and that line is the port number
    // itself.
    const auto line = holder.wait_for_line("");
    ASSERT_TRUE(line);
    const auto out = box.run(
        {"serve", "--local", "--backend-port", std::to_string(test::free_port()), "--metrics-port", *line});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_NE(out.err.find("Error: cannot serve metrics on 127.0.0.1:" + *line + " (--metrics-port): "),
              std::string::npos)
        << out.err;
    // The metrics port is claimed before the backend is launched, so this failure leaves neither a
    // started server nor a live-state file behind.
    EXPECT_EQ(out.err.find("Starting vllm-mlx"), std::string::npos) << out.err;
    EXPECT_FALSE(std::filesystem::exists(box.home() / ".tolvi/serve.json"));
}

TEST(LiveState, StaleAndForeignFilesAreIgnored) {
    Sandbox box;
    ASSERT_EQ(box.run({"init"}).status.code, 0);
    // The reference output, taken while no live-state file exists. It has to be captured before
    // the loop starts writing one.
    const auto plain = box.run({"status"});
    ASSERT_EQ(plain.status.code, 0);
    const auto file = box.home() / ".tolvi/serve.json";
    // PID is a placeholder for with_pid to fill in. Besides the pid, the state records the start
    // time and the program name, which is how a reused pid can be told from the node that wrote
    // the file.
    const std::string state =
        R"({"pid":PID,"process":{"started":1,"program":"tolvi-provider"},"started_at":0,"mode":"local","model":"m",)"
        R"("backend_port":1,"metrics_port":null,"connected_since":null,)"
        R"("requests":{"completed":0,"error":0,"refused":0,"in_flight":0},"tokens":{"prompt":0,"completion":0},"last_error":null})";
    // Works on a copy, so the template keeps its placeholder for the next call. The search is
    // case-sensitive and skips the "pid" key; 3 is the length of the placeholder.
    auto with_pid = [&](pid_t pid) {
        std::string s = state;
        return s.replace(s.find("PID"), 3, std::to_string(pid));
    };
    // A dead pid, a live process that is not the one recorded, a foreign file: status is as without.
    test::Child sleeper("sleep", {"30"});
    for (const auto& content :
         {with_pid(999999), with_pid(sleeper.pid()), std::string("{\"hello\":1}"), std::string("\x01garbage")}) {
        test::write(file, content);
        const auto out = box.run({"status"});
        // Even unparsable content must not turn status into a failure.
        EXPECT_EQ(out.status.code, 0);
        EXPECT_EQ(test::without_logs(out.out), test::without_logs(plain.out)) << content;
    }
}

TEST(Logs, FollowPrintsAppendedLinesThroughRotation) {
    Sandbox box;
    const auto log = box.tmp() / "tolvi-provider.log";
    test::write(log, "old 1\nold 2\n");
    auto env = box.environment();
    test::Child follower(test::binary().string(), {"logs", "--lines", "1", "-f"}, env);
    ASSERT_TRUE(follower.wait_for_line("old 2"));
    // The stream is closed when the lambda returns, so the bytes are in the file by then. Binary
    // mode keeps "\r\n" exactly as written.
    auto append = [&](const std::string& text) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << text;
    };
    // "part" has no newline yet. The follower must hold it back and join it with the next append,
    // printing one line, "partial", without the carriage return.
    append("new 1\npart");
    ASSERT_TRUE(follower.wait_for_line("new 1"));
    append("ial\r\n");
    ASSERT_TRUE(follower.wait_for_line("partial"));
    // Rotated: the old file moves away and a new one takes its name.
    std::filesystem::rename(log, box.tmp() / "tolvi-provider.log.1");
    // The new file must be read from its beginning, not from the position reached in the old one.
    test::write(log, "after rotation\n");
    ASSERT_TRUE(follower.wait_for_line("after rotation"));
    // Truncated in place. The file then stays shorter than where the follower stood, whenever it
    // looks, so it must start over from the top.
    test::write(log, "");
    append("cut\n");
    ASSERT_TRUE(follower.wait_for_line("cut"));
    // Appended only after "cut" was seen. The follower stood at 15 bytes, the length of "after
    // rotation\n", and "cut\n" leaves the file at 4. With these 17 bytes added it is 21 long, so a
    // follower that had not looked in between would have no shrunken file to notice.
    append("after truncation\n");
    ASSERT_TRUE(follower.wait_for_line("after truncation"));
    follower.kill(SIGINT);
    const auto status = follower.wait(5s);
    ASSERT_TRUE(status);
    // The interrupt is the usual way to stop following, so it must end in a normal exit with code
    // 0 and not in death by signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(follower.output(), "old 2\nnew 1\npartial\nafter rotation\ncut\nafter truncation\n");
}

TEST(ApiKey, GuardsTheV1RoutesAndIsNeverLogged) {
    Sandbox box;
    box.install_fake_vllm();
    const auto key_file = box.root() / "api-key";
    const std::string key = "sk-local-0123456789abcdef";
    test::write(key_file, key + "\n");
    ::chmod(key_file.c_str(), 0600);
    const auto api = test::free_port();
    Serving node(box, {"serve", "--local", "--host", "127.0.0.1", "--port", std::to_string(api), "--backend-port",
                       std::to_string(test::free_port()), "--api-key-file", key_file.string()});
    ASSERT_TRUE(node.child.wait_for_line("Local API server listening on 127.0.0.1:" + std::to_string(api)))
        << node.child.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(api);
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const Case cases[] = {
        {"/v1/models", {}, 401},
        {"/v1/models", {{"Authorization", "Bearer wrong"}}, 401},
        {"/v1/models", {{"Authorization", "Bearer " + key + "x"}}, 401},
        {"/v1/models", {{"Authorization", "Basic " + key}}, 401},
        {"/v1/nothing-here", {}, 401},
        {"/v1/models", {{"Authorization", "Bearer " + key}}, 200},
        {"/v1/models", {{"authorization", "bearer " + key}}, 200},
        {"/health", {}, 200},
    };
    for (const auto& c : cases) {
        const auto a = exchange("GET", base + c.path, "", c.headers);
        EXPECT_EQ(a.status, c.status) << c.path;
        if (c.status == 401) {
            EXPECT_EQ(a.type, "application/json");
            const auto body = nlohmann::json::parse(a.body);
            EXPECT_EQ(body["error"]["code"], "invalid_api_key") << a.body;
        }
    }
    EXPECT_EQ(exchange("POST", base + "/v1/chat/completions", kChat, {{"Authorization", "Bearer " + key}}).status,
              200u);
    EXPECT_EQ(node.interrupt(), 0);
    EXPECT_EQ(node.child.output().find(key), std::string::npos);
    // One warning for the five refusals, and the count of the rest as the API stops.
    std::vector<std::string> refusals;
    for (const auto& event : test::log_events(node.child.output())) {
        if (event.find(": Refused ") != std::string::npos) refusals.push_back(event);
    }
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "WARN tolvi_provider::server: Refused GET /v1/models: missing or wrong API key",
                            "WARN tolvi_provider::server: Refused 4 more requests in the last 60s: missing or wrong "
                            "API key"}));

    // The key from the environment works the same way.
    const auto api2 = test::free_port();
    Serving env_node(box,
                     {"serve", "--local", "--port", std::to_string(api2), "--backend-port",
                      std::to_string(test::free_port())},
                     {"TOLVI_API_KEY=" + key});
    ASSERT_TRUE(env_node.child.wait_for_line("Local API server listening on")) << env_node.child.output();
    const std::string base2 = "http://127.0.0.1:" + std::to_string(api2);
    EXPECT_EQ(exchange("GET", base2 + "/v1/models", "", {}).status, 401u);
    EXPECT_EQ(exchange("GET", base2 + "/v1/models", "", {{"Authorization", "Bearer " + key}}).status, 200u);
    EXPECT_EQ(env_node.interrupt(), 0);
}

TEST(ApiKey, BadKeyFilesAreRefusedAtStart) {
    Sandbox box;
    box.install_fake_vllm();
    const auto file = box.root() / "key";
    struct Case {
        std::string content;
        unsigned mode;
        bool create;
        std::string error;
    };
    const Case cases[] = {
        {"", 0600, false, "Error: cannot read API key file " + file.string() + ": No such file or directory"},
        {" \n", 0600, true, "Error: API key file " + file.string() + " is empty"},
        {"k\n", 0644, true,
         "Error: API key file " + file.string() +
             " can be read by other users (mode 0644); make it the owner's alone: chmod 600 " + file.string()},
        {"k\n", 0640, true,
         "Error: API key file " + file.string() +
             " can be read by other users (mode 0640); make it the owner's alone: chmod 600 " + file.string()},
        // No Authorization header can carry these.
        {"abc\ndef\n", 0600, true,
         "Error: API key file " + file.string() +
             " holds a line break or another control character inside the key, which no Authorization header can "
             "carry; write the key on one line"},
        {std::string("abc\0def", 7), 0600, true,
         "Error: API key file " + file.string() +
             " holds a line break or another control character inside the key, which no Authorization header can "
             "carry; write the key on one line"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.create) {
            test::write(file, c.content);
            ::chmod(file.c_str(), c.mode);
        }
        const auto out = box.run(
            {"serve", "--local", "--backend-port", std::to_string(test::free_port()), "--api-key-file", file.string()});
        EXPECT_EQ(out.status.code, 1) << c.error;
        EXPECT_NE(out.err.find(c.error + "\n"), std::string::npos) << out.err;
        EXPECT_EQ(out.err.find("Starting vllm-mlx"), std::string::npos);
    }
    test::write(file, "k\n");
    ::chmod(file.c_str(), 0600);
    const auto coordinator = box.run({"serve", "--api-key-file", file.string()});
    EXPECT_EQ(coordinator.status.code, 1);
    EXPECT_NE(coordinator.err.find("Error: --api-key-file guards the local API: it needs --local\n"), std::string::npos)
        << coordinator.err;
    const auto bad_host = box.run({"serve", "--local", "--host", "localhost:80"});
    EXPECT_EQ(bad_host.status.code, 1);
    EXPECT_NE(bad_host.err.find("Error: invalid --host 'localhost:80': give an IP address such as 127.0.0.1\n"),
              std::string::npos)
        << bad_host.err;
}

// A key in the environment that is blank, or that no header can carry, stops serve at start
// rather than leaving the API open or closed to everyone.
TEST(ApiKey, BlankOrUnsendableKeysInTheEnvironmentAreRefusedAtStart) {
    const std::string blank =
        "Error: TOLVI_API_KEY is set but blank; give it the key, or unset it to serve without one\n";
    const std::string unsendable =
        "Error: TOLVI_API_KEY holds a line break or another control character, which no Authorization header can "
        "carry; give it the key on one line\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", blank}, {"   ", blank}, {" \t\n", blank}, {"abc\ndef", unsendable}, {"abc\x1b[0m", unsendable}};
    for (const auto& [value, error] : cases) {
        SCOPED_TRACE(value);
        Sandbox box;
        box.install_fake_vllm();
        box.set_env("TOLVI_API_KEY", value);
        const auto out = box.run({"serve", "--local", "--backend-port", std::to_string(test::free_port())});
        EXPECT_EQ(out.status.code, 1);
        EXPECT_EQ(out.err, error);
        EXPECT_EQ(out.out.find("Starting vllm-mlx"), std::string::npos);
    }
}

TEST(Metrics, CoordinatorLinkTokensAndReadiness) {
    Sandbox box;
    box.install_fake_vllm();
    test::add_model(box.home() / ".cache/huggingface/hub", "mlx-community/Qwen3.5-9B-MLX-4bit", 5 * test::kGiB,
                    R"({"model_type":"qwen3","num_parameters":9000000000})");
    // Held by pointer so that the test can end the coordinator midway while the node keeps
    // running.
    auto dc = std::make_unique<test::DevCoordinator>();
    const auto port = test::free_port();
    Serving node(box, {"serve", "--coordinator", "ws://" + dc->url().substr(7) + "/ws/provider", "--backend-port",
                       std::to_string(test::free_port()), "--metrics-port", std::to_string(port)});
    const std::string metrics = "http://127.0.0.1:" + std::to_string(port);
    // The coordinator's own output confirms the registration. The node's readiness is polled
    // separately, as it may follow a moment later.
    ASSERT_TRUE(dc->process().wait_for_line("registered #1", 30s)) << node.child.output();
    EXPECT_TRUE(wait_until([&] { return test::http("GET", metrics + "/readyz").body == "ready\n"; }, 10s));

    // Sent to the coordinator, not to the node, so the counts below show that the request
    // travelled over the link.
    const auto streamed = test::http("POST", dc->url() + "/v1/chat/completions", kStream);
    EXPECT_EQ(streamed.status, 200u);
    std::string text;
    // The client can have the full answer before the node has counted it, so the metrics are
    // polled. The last scrape stays in text, and the checks below read that one snapshot.
    EXPECT_TRUE(wait_until(
        [&] {
            text = test::http("GET", metrics + "/metrics").body;
            return sample(text, "tolvi_requests_total{outcome=\"completed\"}") == 1;
        },
        5s))
        << text;
    EXPECT_EQ(sample(text, "tolvi_prompt_tokens_total"), 2);
    EXPECT_EQ(sample(text, "tolvi_completion_tokens_total"), 8);
    EXPECT_EQ(sample(text, "tolvi_time_to_first_chunk_seconds_count"), 1);
    EXPECT_EQ(sample(text, "tolvi_coordinator_connected"), 1);
    // Exactly one registration means the link was not dropped and set up again. Heartbeats go on
    // with time, so for them just a lower bound can be checked.
    EXPECT_EQ(sample(text, "tolvi_coordinator_registrations_total"), 1);
    EXPECT_GE(sample(text, "tolvi_heartbeats_sent_total"), 1);
    // The live state is written at most once a second after a change.
    EXPECT_TRUE(wait_until(
        [&] { return box.run({"status"}).out.find("  Coordinator:    ✓ Connected since ") != std::string::npos; }, 5s));

    // The coordinator goes away: not ready, and status says the link is down.
    dc.reset();
    // Losing the coordinator makes the node unready although its backend is still up. The body
    // gives this reason, different from the one for an unhealthy backend.
    EXPECT_TRUE(
        wait_until([&] { return test::http("GET", metrics + "/readyz").body == "not connected to coordinator\n"; },
                   10s));
    EXPECT_EQ(sample(test::http("GET", metrics + "/metrics").body, "tolvi_coordinator_connected"), 0);
    EXPECT_TRUE(wait_until(
        [&] { return box.run({"status"}).out.find("  Coordinator:    ✗ Not connected\n") != std::string::npos; }, 5s));
    // The lost link must not have ended the node: it is still there to be interrupted and exits
    // with 0.
    EXPECT_EQ(node.interrupt(), 0) << node.child.output();
}
