// Entry: parse the command line, install logging, run one command on the runtime, turn its
// outcome into the exit status.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/network.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/blocking.h"

namespace asio = boost::asio;
using namespace tolvi;

namespace {

// One handler per subcommand, given its option values; the short commands run synchronously.
// A subcommand without a handler does not compile.
asio::awaitable<Status> run_command(cli::Serve c) { co_return co_await commands::cmd_serve(std::move(c)); }
asio::awaitable<Status> run_command(cli::Install c) {
    co_return co_await commands::cmd_install(std::move(c.coordinator), std::move(c.profile_url), std::move(c.model));
}
asio::awaitable<Status> run_command(cli::Enroll c) {
    co_return co_await commands::cmd_enroll(std::move(c.profile_url));
}
asio::awaitable<Status> run_command(cli::Earnings c) {
    co_return co_await commands::cmd_earnings(std::move(c.coordinator));
}
asio::awaitable<Status> run_command(cli::Doctor c) {
    co_return co_await commands::cmd_doctor(std::move(c.coordinator));
}
asio::awaitable<Status> run_command(cli::Init) { co_return commands::cmd_init(); }
asio::awaitable<Status> run_command(cli::Unenroll) { co_return commands::cmd_unenroll(); }
asio::awaitable<Status> run_command(cli::Benchmark) { co_return commands::cmd_benchmark(); }
asio::awaitable<Status> run_command(cli::Status) { co_return commands::cmd_status(); }
asio::awaitable<Status> run_command(cli::Models) { co_return commands::cmd_models(); }
asio::awaitable<Status> run_command(cli::Logs c) { co_return commands::cmd_logs(c.lines, c.follow); }
asio::awaitable<Status> run_command(cli::Wallet) { co_return commands::cmd_wallet(); }
asio::awaitable<Status> run_command(cli::Service c) { co_return commands::cmd_service(c.action, c.serve_args); }

asio::awaitable<Status> dispatch(cli::Command command) {
    return std::visit([](auto& c) { return run_command(std::move(c)); }, command);
}

}  // namespace

int main(int argc, char** argv) {
    // One I/O thread: every task runs on one strand anyway, and a second thread only adds the cost
    // of handing work between threads (measured with bench/relay-vs-nginx: about 1.5x the answers
    // per second on the local API with one thread). Blocking work has a pool of its own.
    // TOLVI_RUNTIME_THREADS sets another count, for measuring.
    std::optional<asio::io_context> runtime;
    unsigned workers = 1;
    if (const char* threads = std::getenv("TOLVI_RUNTIME_THREADS"); threads && *threads) {
        workers = static_cast<unsigned>(std::clamp(std::atoi(threads), 1, 64));
    }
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

    // A closed standard output (`serve | head`) must not end the node and orphan its server: a
    // failed write is an error to ignore, not a signal. Children get the default back.
    std::signal(SIGPIPE, SIG_IGN);
    log::setup_logging(cli.verbose);
    platform::deny_debugger_attachment();

    std::optional<Status> result;
    // The command and every task it starts never run on two threads at once: Boost 1.81's parallel
    // group (behind `a || b` and `a && b` on awaitables) still touches the awaiting task after
    // launching its operations, and on a plain multi-threaded executor another thread may already
    // have resumed and ended that task (a use after free seen under ASan). With one I/O thread
    // that cannot happen; with more, the command runs on a strand, where the task cannot resume
    // before the launch is complete. Blocking work still runs on its own pool.
    const auto executor = workers == 1 ? asio::any_io_executor(runtime->get_executor())
                                       : asio::any_io_executor(asio::make_strand(*runtime));
    asio::co_spawn(executor, dispatch(cli.command), [&](std::exception_ptr ep, Status status) {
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
    // it: let the jobs finish before the runtime is destroyed. Nobody awaits their answers any
    // more, so the host tools they wait for are ended first.
    tolvi::platform::stop_running_tools();
    tolvi::runtime::finish_blocking_jobs();

    std::fflush(stdout);
    if (!result || !*result) {
        const std::string report = result ? result->error().report() : "Error: the command did not finish\n";
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    return 0;
}
