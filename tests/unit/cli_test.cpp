/*
 * Runs argument lists through parse() and checks which of its two results comes back: a Cli
 * holding the chosen subcommand's options, or an Exit with a status, a text and the stream it
 * belongs on. The helpers ok() and exits() unwrap the expected result and record a test failure on
 * the other. The tests cover defaults and explicit values, then usage errors and the wording and
 * layout of the help. They start no subcommand, so nothing here needs a sandbox.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"

using namespace tolvi::cli;
using namespace std::chrono_literals;

namespace {

// ADD_FAILURE records the failure without ending the test, so a default Cli is returned to give
// the caller something to read. A std::get for a different subcommand on it then throws, which
// also fails the test.
Cli ok(std::vector<std::string> args) {
    auto r = parse(args);
    if (auto* e = std::get_if<Exit>(&r)) {
        ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->text;
        return {};
    }
    return std::get<Cli>(r);
}

// The reverse of ok(): arguments that parse are the failure here, and the caller goes on with a
// default Exit.
Exit exits(std::vector<std::string> args) {
    auto r = parse(args);
    if (!std::holds_alternative<Exit>(r)) {
        ADD_FAILURE() << "parsed, expected an exit";
        return {};
    }
    return std::get<Exit>(r);
}

}  // namespace

TEST(Cli, ServeDefaultsAndValues) {
    const auto d = std::get<Serve>(ok({"serve"}).command);
    EXPECT_FALSE(d.local);
    EXPECT_EQ(d.coordinator, "ws://localhost:8080/ws/provider");
    EXPECT_EQ(d.port, 8000);
    EXPECT_EQ(d.model, std::nullopt);
    EXPECT_EQ(d.backend_port, std::nullopt);
    EXPECT_EQ(d.load_timeout, 600s);
    EXPECT_EQ(d.drain_timeout, 30s);
    EXPECT_EQ(d.stall_timeout, 300s);
    EXPECT_EQ(d.ping_after, 30s);
    EXPECT_EQ(d.dead_link_after, 90s);
    EXPECT_EQ(d.metrics_port, std::nullopt);
    EXPECT_EQ(d.host, "0.0.0.0");
    EXPECT_EQ(d.api_key_file, std::nullopt);

    // Mixes "--name value" with "--name=value" and uses edge values: 65535 is the highest port,
    // "+0" is read as 0, a drain timeout of 0 is allowed, and 4294967295 is the largest 32-bit
    // unsigned number and must arrive unchanged.
    const auto s = std::get<Serve>(ok({"serve", "--local", "--coordinator", "ws://h/ws", "--port=65535", "--model", "m",
                                       "--backend-port", "+0", "--load-timeout", "5", "--drain-timeout", "0",
                                       "--stall-timeout", "7", "--ping-after", "8", "--dead-link-after=4294967295"})
                                       .command);
    EXPECT_EQ(s.load_timeout, 5s);
    EXPECT_EQ(s.drain_timeout, 0s);
    EXPECT_EQ(s.stall_timeout, 7s);
    EXPECT_EQ(s.ping_after, 8s);
    EXPECT_EQ(s.dead_link_after, 4294967295s);
    EXPECT_TRUE(s.local);
    EXPECT_EQ(s.coordinator, "ws://h/ws");
    EXPECT_EQ(s.port, 65535);
    EXPECT_EQ(s.model, "m");
    // An explicit 0 stays distinct from an option that was not given, which is nullopt as checked
    // above.
    EXPECT_EQ(s.backend_port, 0);

    const auto o = std::get<Serve>(
        ok({"serve", "--metrics-port", "9464", "--host", "127.0.0.1", "--api-key-file", "/k"}).command);
    EXPECT_EQ(o.metrics_port, 9464);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.api_key_file, "/k");
}

// service keeps what follows the action as given, for serve; logs follows with -f.
TEST(Cli, ServiceActionsAndFollow) {
    const auto install = std::get<Service>(
        ok({"service", "install", "--local", "--port", "8001", "--model", "a b"}).command);
    EXPECT_EQ(install.action, "install");
    // "a b" has to remain a single element; joining and splitting the arguments again would turn
    // it into two.
    EXPECT_EQ(install.serve_args, (std::vector<std::string>{"--local", "--port", "8001", "--model", "a b"}));
    EXPECT_TRUE(std::get<Service>(ok({"service", "status"}).command).serve_args.empty());
    EXPECT_EQ(exits({"service"}).status, 2);
    EXPECT_EQ(exits({"service", "start"}).status, 2);
    EXPECT_TRUE(std::get<Logs>(ok({"logs", "-f"}).command).follow);
    EXPECT_TRUE(std::get<Logs>(ok({"logs", "--follow", "--lines", "3"}).command).follow);
    EXPECT_FALSE(std::get<Logs>(ok({"logs"}).command).follow);
    EXPECT_EQ(exits({"serve", "--metrics-port", "70000"}).status, 2);
}

TEST(Cli, NetworkDefaultsShareOneHost) {
    const auto install = std::get<Install>(ok({"install"}).command);
    EXPECT_EQ(install.coordinator, "wss://coordinator.tolvi.io/ws/provider");
    EXPECT_EQ(install.profile_url, "https://coordinator.tolvi.io/enroll.mobileconfig");
    EXPECT_EQ(install.model, std::nullopt);
    // Compared with install's value instead of a second literal, so the two defaults cannot drift
    // apart unnoticed.
    EXPECT_EQ(std::get<Enroll>(ok({"enroll"}).command).profile_url, install.profile_url);
    EXPECT_EQ(std::get<Earnings>(ok({"earnings"}).command).coordinator, "https://coordinator.tolvi.io");
    EXPECT_EQ(std::get<Doctor>(ok({"doctor"}).command).coordinator, "https://coordinator.tolvi.io");
}

TEST(Cli, VerboseBeforeOrAfterAndLines) {
    EXPECT_TRUE(ok({"-v", "status"}).verbose);
    EXPECT_TRUE(ok({"status", "--verbose"}).verbose);
    EXPECT_FALSE(ok({"status"}).verbose);
    EXPECT_EQ(std::get<Logs>(ok({"logs"}).command).lines, 50u);
    EXPECT_EQ(std::get<Logs>(ok({"logs", "--lines", "5"}).command).lines, 5u);
    // Zero is a real request for no lines and must not fall back to the default of 50.
    EXPECT_EQ(std::get<Logs>(ok({"logs", "--lines", "0"}).command).lines, 0u);
}

TEST(Cli, UsageErrorsAndHelp) {
    // Covers numbers out of range or malformed, unknown commands and options, an option without
    // its value, a global flag with no subcommand, a surplus word, and flags given "=false", which
    // take no value.
    for (const auto& args : std::vector<std::vector<std::string>>{{"serve", "--port", "70000"},
                                                                  {"serve", "--port", "-1"},
                                                                  {"serve", "--backend-port", "x"},
                                                                  {"logs", "--lines", "-5"},
                                                                  {"logs", "--lines", "five"},
                                                                  {"bogus"},
                                                                  {"status", "--bogus"},
                                                                  {"status", "-x"},
                                                                  {"serve", "--model"},
                                                                  {"-v"},
                                                                  {"init", "extra"},
                                                                  {"--verbose=false", "status"},
                                                                  {"serve", "--local=false"}}) {
        const auto e = exits(args);
        EXPECT_EQ(e.status, 2) << args.front();
        EXPECT_FALSE(e.to_stdout);
        // rfind with start position 0 can match only at the beginning, so this tests the prefix.
        EXPECT_EQ(e.text.rfind("error: ", 0), 0u) << e.text;
    }
    // A shortened option name is not accepted as --lines; it counts as an unexpected argument.
    EXPECT_NE(exits({"logs", "--line", "3"}).text.find("unexpected argument '--line' found"), std::string::npos);

    // With no arguments the usage text still appears, but as an error: status 2 and not on stdout,
    // whereas a request for help gives 0 and stdout.
    const auto none = exits({});
    EXPECT_EQ(none.status, 2);
    EXPECT_FALSE(none.to_stdout);
    EXPECT_NE(none.text.find("Usage: tolvi-provider"), std::string::npos);

    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        const auto e = exits(args);
        EXPECT_EQ(e.status, 0);
        EXPECT_TRUE(e.to_stdout);
        EXPECT_NE(e.text.find("Tolvi provider agent for Apple Silicon Macs"), std::string::npos);
    }
    const auto serve = exits({"help", "serve"});
    EXPECT_EQ(serve.status, 0);
    // Both spellings of a help request must produce identical text, so the checks below hold for
    // either one.
    EXPECT_EQ(serve.text, exits({"serve", "--help"}).text);
    EXPECT_NE(serve.text.find("--backend-port <BACKEND_PORT>  Port for the inference backend"), std::string::npos);
    EXPECT_NE(serve.text.find("--port <PORT>"), std::string::npos);
    EXPECT_NE(serve.text.find("[default: 8000]"), std::string::npos);
    EXPECT_NE(serve.text.find("--load-timeout <SECS>"), std::string::npos);
    EXPECT_NE(serve.text.find("[default: 600]"), std::string::npos);
    EXPECT_EQ(exits({"logs", "-h"}).text.find("--lines <LINES>") != std::string::npos, true);
}

TEST(Cli, HelpListsSubcommandsInOrder) {
    const auto text = exits({"--help"}).text;
    const char* order[] = {"init",   "serve",    "install", "enroll", "unenroll", "benchmark", "status",
                           "models", "earnings", "doctor",  "logs",   "wallet",   "service",   "help"};
    std::size_t last = 0;
    for (const char* name : order) {
        // The line break and indent before the name and the space after it tie the match to a list
        // entry. Without them "enroll" would also be found inside "unenroll", or a name inside
        // some description.
        const auto at = text.find(std::string("\n  ") + name + " ");
        // Has to stop the test: npos is the largest size_t, so a missing name would pass the order
        // check below.
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_NE(text.find("\n  -V, --version  Print version\n"), std::string::npos) << text;
}

// The word named is the first extra one typed, whichever order CLI11 lists the extras in.
TEST(Cli, UnexpectedArgumentIsTheFirstExtraTyped) {
    // The same extras are listed in different orders and must give the same answer. For the typed
    // words "logs", "a b", "--line", "x" and the list "x", "--line", "a b", the result is "a b",
    // since it was typed first.
    const struct {
        std::vector<std::string> typed, listed;
        std::string first;
    } cases[] = {
        {{"logs", "--line", "3"}, {"--line", "3"}, "--line"},
        {{"logs", "--line", "3"}, {"3", "--line"}, "--line"},
        {{"-v", "logs", "x", "y", "z"}, {"x", "y", "z"}, "x"},
        {{"-v", "logs", "x", "y", "z"}, {"z", "y", "x"}, "x"},
        {{"logs", "a b", "--line", "x"}, {"x", "--line", "a b"}, "a b"},
        {{"logs", "--lines", "3", "3"}, {"3"}, "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_typed(c.typed, c.listed), c.first) << c.listed.front();

    // The same rule seen through parse(), whatever order the installed CLI11 reports.
    const std::pair<std::vector<std::string>, std::string> parsed[] = {{{"logs", "--line", "3"}, "--line"},
                                                                       {{"-v", "logs", "x", "y", "z"}, "x"},
                                                                       {{"status", "a b", "c"}, "a b"}};
    for (const auto& [args, word] : parsed) {
        const auto e = exits(args);
        EXPECT_EQ(e.status, 2);
        // Only the first line is compared, so text that follows the message does not matter here.
        EXPECT_EQ(e.text.substr(0, e.text.find('\n')), "error: unexpected argument '" + word + "' found");
    }
}

// A subcommand's help lists the global flag once and not the program's version flag, also with
// a CLI11 that counts a fallthrough parent's options among the subcommand's.
TEST(Cli, SubcommandHelpShowsTheGlobalFlagOnce) {
    for (const char* sub : {"init", "serve", "logs", "service", "wallet"}) {
        const auto text = exits({sub, "--help"}).text;
        std::size_t verbose = 0;
        // Searching on from at + 1 finds the next occurrence; from at it would find the same one
        // forever.
        for (auto at = text.find("--verbose"); at != std::string::npos; at = text.find("--verbose", at + 1)) ++verbose;
        EXPECT_EQ(verbose, 1u) << text;
        EXPECT_EQ(text.find("--version"), std::string::npos) << text;
        // Equal first and last positions mean that the help flag is not listed twice.
        EXPECT_EQ(text.find("-h, --help"), text.rfind("-h, --help")) << text;
    }
}
