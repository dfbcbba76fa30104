// The command-line grammar: thirteen subcommands, the global flag and the version.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/serve_options.h"
#include "defaults.h"

namespace tolvi::cli {

struct Init {};
// serve's options are the record cmd_serve takes.
using Serve = commands::ServeOptions;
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

using Command = std::variant<Init, Serve, Install, Enroll, Unenroll, Benchmark, Status, Models, Earnings, Doctor, Logs,
                             Wallet, Service>;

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
