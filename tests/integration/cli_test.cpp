// The front end as an operator meets it: exit statuses, streams, error reports, log lines.
#include <gtest/gtest.h>

#include <regex>

#include "support/sandbox.h"

using namespace tolvi;
using test::Sandbox;

TEST(FrontEnd, ExitStatusesAndStreams) {
    Sandbox box;
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        const char* needle;
    };
    // Status 2 stands for a command line that was refused, 0 for help and version text. The port
    // 70000 is refused because a port ends at 65535.
    const Case cases[] = {
        {{}, 2, false, "Usage: tolvi-provider"},
        {{"--help"}, 0, true, "Tolvi provider agent for Apple Silicon Macs"},
        {{"help", "logs"}, 0, true, "--lines <LINES>"},
        {{"serve", "--port", "70000"}, 2, false, "70000"},
        {{"logs", "--lines", "-3"}, 2, false, "-3"},
        {{"logs", "--lines", "x"}, 2, false, "'x'"},
        {{"frobnicate"}, 2, false, "frobnicate"},
        {{"status", "--nope"}, 2, false, "--nope"},
        {{"--version"}, 0, true, "tolvi-provider 0.1.0 ("},
        {{"service", "restart"}, 2, false, "restart"},
    };
    for (const auto& c : cases) {
        const auto out = box.run(c.args);
        // front() on an empty vector is undefined, so the case without arguments gets a label of
        // its own.
        const std::string joined = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(out.status.code, c.status) << joined;
        const std::string& where = c.on_stdout ? out.out : out.err;
        const std::string& other = c.on_stdout ? out.err : out.out;
        EXPECT_NE(where.find(c.needle), std::string::npos) << joined << ": " << where;
        // The other stream must be empty, so an error that also reaches stdout fails even when its
        // status and text are right.
        EXPECT_EQ(other, "") << joined;
    }
}

TEST(FrontEnd, CommandErrorsArePrintedWithTheirCauses) {
    Sandbox box;
    // "Library" is a file, so the configuration directory cannot be made.
    test::write(box.home() / "Library", "not a directory");
    const auto out = box.run({"init"});
    EXPECT_EQ(out.status.code, 1);
    const std::string dir = (box.home() / "Library" / "Application Support" / "tolvi").string();
    EXPECT_EQ(out.err, "Error: failed to create config directory " + dir +
                           "\n\nCaused by:\n    Not a directory (os error 20)\n");

    // A single message without causes has no "Caused by:" section.
    box.set("sysctl/hw.memsize", "64GB");
    // The Library file still blocks the directory, yet the memory error is the one expected:
    // hw.memsize is parsed before the directory is made.
    const auto parse = box.run({"init"});
    EXPECT_EQ(parse.status.code, 1);
    EXPECT_EQ(
        parse.err,
        "Error: failed to parse sysctl hw.memsize value '64GB' as u64\n\nCaused by:\n    invalid digit found in string\n");
}

TEST(FrontEnd, LogLinesColourAndFilter) {
    Sandbox box;
    const auto plain = box.run({"init"});
    ASSERT_EQ(plain.status.code, 0) << plain.err;
    // The timestamp carries six fractional digits and ends in Z, and two spaces stand before INFO;
    // a plain-text level and target leave no room for escape sequences between them.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tolvi_provider: Detecting hardware\.\.\.)");
    EXPECT_TRUE(std::regex_search(plain.out, line)) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);

    Sandbox coloured;
    coloured.set_env("NO_COLOR", "");
    const auto colour = coloured.run({"-v", "init"});
    ASSERT_EQ(colour.status.code, 0);
    // Only the start of an escape sequence is looked for, so colours may change; the message
    // itself must stay in one piece.
    EXPECT_NE(colour.out.find("\x1b["), std::string::npos);
    EXPECT_NE(colour.out.find("Detecting hardware..."), std::string::npos);
}
