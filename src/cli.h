// The command-line grammar: thirteen subcommands, the global flag and the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "defaults.h"
#include "serving/courtesy.h"

namespace tolvi::cli {

struct Init {};
struct Serve {
    bool local = false;
    std::string coordinator;
    std::uint16_t port = defaults::kApiPort;
    std::optional<std::string> model;
    std::optional<std::uint16_t> backend_port;
    std::uint64_t load_timeout_secs = defaults::kLoadTimeoutSecs;
    std::uint64_t drain_timeout_secs = defaults::kDrainTimeoutSecs;
    std::uint64_t stall_timeout_secs = defaults::kStallTimeoutSecs;
    std::uint64_t ping_after_secs = defaults::kPingAfterSecs;
    std::uint64_t dead_link_after_secs = defaults::kDeadLinkAfterSecs;
    std::optional<std::uint16_t> metrics_port;
    std::string host = defaults::kApiHost;
    std::optional<std::string> api_key_file;
    serving::Conditions conditions;
    std::uint64_t resume_after_secs = defaults::kResumeAfterSecs;
    std::uint64_t check_every_secs = defaults::kConditionCheckSecs;
};
struct Install {
    std::string coordinator;
    std::string profile_url;
    std::optional<std::string> model;
};
struct Enroll {
    std::string profile_url;
};
struct Unenroll {};
struct Benchmark {};
struct Status {};
struct Models {};
struct Earnings {
    std::string coordinator;
};
struct Doctor {
    std::string coordinator;
};
struct Logs {
    std::size_t lines = defaults::kLogLines;
    bool follow = false;
};
struct Wallet {};
struct Service {
    std::string action;                   // install, uninstall or status
    std::vector<std::string> serve_args;  // install: the options the agent runs serve with
};

using Command = std::variant<Init, Serve, Install, Enroll, Unenroll, Benchmark, Status, Models, Earnings, Doctor,
                             Logs, Wallet, Service>;

struct Cli {
    bool verbose = false;
    Command command;
};

// What parsing decided when it did not produce a command: text for one stream and an exit status.
struct Exit {
    int status = 0;
    std::string text;
    bool to_stdout = false;
};

using ParseResult = std::variant<Cli, Exit>;

// "tolvi-provider <version> (<commit>)".
std::string version_text();

ParseResult parse(const std::vector<std::string>& args);  // args without the program name

// Of the extra words CLI11 reports (in the order typed or in reverse, by version), the one the
// user typed first.
std::string first_typed(const std::vector<std::string>& typed, const std::vector<std::string>& listed);

}  // namespace tolvi::cli
