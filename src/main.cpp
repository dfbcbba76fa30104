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

namespace asio = boost::asio;
using namespace tolvi;

namespace {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

asio::awaitable<Status> dispatch(cli::Command command) {
    if (const auto* doctor = std::get_if<cli::Doctor>(&command)) co_return co_await commands::cmd_doctor(doctor->coordinator);
    if (const auto* earnings = std::get_if<cli::Earnings>(&command)) {
        co_return co_await commands::cmd_earnings(earnings->coordinator);
    }
    if (const auto* serve = std::get_if<cli::Serve>(&command)) {
        co_return co_await commands::cmd_serve(serve->local, serve->coordinator, serve->port, serve->model,
                                               serve->backend_port);
    }
    if (const auto* enroll = std::get_if<cli::Enroll>(&command)) co_return co_await commands::cmd_enroll(enroll->profile_url);
    co_return std::visit(
        overloaded{
            [](const cli::Init&) { return commands::cmd_init(); },
            [](const cli::Serve&) -> Status { return {}; },
            [](const cli::Install&) { return commands::not_implemented("install"); },
            [](const cli::Enroll&) -> Status { return {}; },
            [](const cli::Unenroll&) { return commands::cmd_unenroll(); },
            [](const cli::Benchmark&) { return commands::cmd_benchmark(); },
            [](const cli::Status&) { return commands::cmd_status(); },
            [](const cli::Models&) { return commands::cmd_models(); },
            [](const cli::Earnings&) -> Status { return {}; },
            [](const cli::Doctor&) -> Status { return {}; },
            [](const cli::Logs& l) { return commands::cmd_logs(l.lines); },
            [](const cli::Wallet&) { return commands::cmd_wallet(); },
        },
        command);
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

    std::fflush(stdout);
    if (!result || !*result) {
        const std::string report = result ? result->error().report() : "Error: the command did not finish\n";
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    return 0;
}
