/*
 * Pins down the text that errors and log lines produce, and which log lines pass the filter. An
 * error gathers context from the inside out, and its report prints the newest context first with
 * the older ones as causes. Log lines are compared as whole strings without colour, so stray
 * spaces or a trailing newline would fail.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/error.h"
#include "core/log.h"

using namespace tolvi;

TEST(Error, ReportFormats) {
    EXPECT_EQ(Error("boom").report(), "Error: boom\n");
    EXPECT_EQ(Error("disk full").context("failed to write config to /x").report(),
              "Error: failed to write config to /x\n\nCaused by:\n    disk full\n");
    // A single cause is printed bare, but two or more are numbered from 0, starting with the one
    // nearest the top message.
    EXPECT_EQ(Error("inner").context("middle").context("top").report(),
              "Error: top\n\nCaused by:\n    0: middle\n    1: inner\n");
    const auto e = Error::from_errno(ENOENT).context("ctx");
    EXPECT_EQ(e.message(), "ctx");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(Log, LineFormat) {
    // The level is padded on the left to five characters, hence two spaces before INFO and one
    // before ERROR.
    const auto plain = log::format_line("tolvi_provider", log::Level::Info, "Detecting hardware...", {}, false);
    EXPECT_TRUE(std::regex_match(
        plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tolvi_provider: Detecting hardware\.\.\.)")))
        << plain;
    const auto fields = log::format_line("tolvi_provider::coordinator", log::Level::Error, "m",
                                         {{"id", "r1"}, {"n", "2"}}, false);
    EXPECT_TRUE(std::regex_match(fields, std::regex(R"(\S+Z ERROR tolvi_provider::coordinator: m id=r1 n=2)")))
        << fields;
    const auto warn = log::format_line("vllm_mlx", log::Level::Warn, "x", {}, false);
    EXPECT_TRUE(std::regex_match(warn, std::regex(R"(\S+Z  WARN vllm_mlx: x)"))) << warn;
    const auto colour = log::format_line("tolvi_provider", log::Level::Info, "x", {}, true);
    EXPECT_NE(colour.find("\x1b["), std::string::npos);
}

TEST(Log, FixedFilter) {
    log::setup_logging(false);
    EXPECT_TRUE(log::enabled("tolvi_provider", log::Level::Info));
    EXPECT_TRUE(log::enabled("tolvi_provider::coordinator", log::Level::Info));
    EXPECT_FALSE(log::enabled("tolvi_provider", log::Level::Debug));
    EXPECT_FALSE(log::enabled("vllm_mlx", log::Level::Info));
    EXPECT_TRUE(log::enabled("vllm_mlx", log::Level::Warn));
    // A second call replaces the filter, and each target gains one level: the node's own from Info
    // to Debug, others from Warn to Info.
    log::setup_logging(true);
    EXPECT_TRUE(log::enabled("tolvi_provider::models", log::Level::Debug));
    EXPECT_FALSE(log::enabled("tolvi_provider", log::Level::Trace));
    EXPECT_TRUE(log::enabled("vllm_mlx", log::Level::Info));
    EXPECT_FALSE(log::enabled("vllm_mlx", log::Level::Debug));
}
