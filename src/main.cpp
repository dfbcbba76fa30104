// Entry: parse the command line, install logging, run one command on the runtime, turn its
// outcome into the exit status.
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/network.h"
#include "core/log.h"
#include "platform/platform.h"
#include "runtime/blocking.h"

namespace asio = boost::asio;
using namespace tolvi;

namespace {

asio::awaitable<Status> dispatch(cli::Command command) {
    // Each handler gets the option values of its subcommand; the short commands run synchronously.
    if (auto* c = std::get_if<cli::Serve>(&command)) {
        co_return co_await commands::cmd_serve(c->local, c->coordinator, c->port, c->model, c->backend_port);
    }
    if (auto* c = std::get_if<cli::Install>(&command)) {
        co_return co_await commands::cmd_install(c->coordinator, c->profile_url, c->model);
    }
    if (auto* c = std::get_if<cli::Enroll>(&command)) co_return co_await commands::cmd_enroll(c->profile_url);
    if (auto* c = std::get_if<cli::Earnings>(&command)) co_return co_await commands::cmd_earnings(c->coordinator);
    if (auto* c = std::get_if<cli::Doctor>(&command)) co_return co_await commands::cmd_doctor(c->coordinator);
    if (std::holds_alternative<cli::Init>(command)) co_return commands::cmd_init();
    if (std::holds_alternative<cli::Unenroll>(command)) co_return commands::cmd_unenroll();
    if (std::holds_alternative<cli::Benchmark>(command)) co_return commands::cmd_benchmark();
    if (std::holds_alternative<cli::Status>(command)) co_return commands::cmd_status();
    if (std::holds_alternative<cli::Models>(command)) co_return commands::cmd_models();
    if (auto* c = std::get_if<cli::Logs>(&command)) co_return commands::cmd_logs(c->lines);
    co_return commands::cmd_wallet();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<asio::io_context> runtime;
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    try {
        runtime.emplace(static_cast<int>(workers));
    } catch (...) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }

    const auto parsed = cli::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
        return exit->status;
    }
    const auto& cli = std::get<cli::Cli>(parsed);

    log::setup_logging(cli.verbose);
    platform::deny_debugger_attachment();

    std::optional<Status> result;
    asio::co_spawn(*runtime, dispatch(cli.command), [&](std::exception_ptr ep, Status status) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                status = fail(fmt::format("unexpected failure: {}", e.what()));
            }
        }
        result = std::move(status);
        runtime->stop();  // tasks still running are abandoned with the runtime
    });

    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
    } catch (...) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::_Exit(1);
    }
    runtime->run();
    for (auto& t : threads) t.join();
    // A job on the blocking pool holds the runtime's executor and hands its result back through
    // it: let the jobs finish before the runtime is destroyed.
    tolvi::runtime::finish_blocking_jobs();

    std::fflush(stdout);
    if (!result || !*result) {
        const std::string report = result ? result->error().report() : "Error: the command did not finish\n";
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    return 0;
}
