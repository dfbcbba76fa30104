// serve: check the host, load the local state, run one inference server under the backend
// manager, then either offer the local API or join the network through the coordinator.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "attestation/attestation.h"
#include "backend/manager.h"
#include "backend/state_file.h"
#include "commands/network.h"
#include "config/config.h"
#include "coordinator/coordinator.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"
#include "metrics/live_state.h"
#include "metrics/metrics.h"
#include "models/catalogue.h"
#include "models/models.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "proxy/proxy.h"
#include "runtime/blocking.h"
#include "security/security.h"
#include "server/metrics_server.h"
#include "server/server.h"
#include "serving/dispatch.h"
#include "serving/pause.h"
#include "version.h"
#include "wallet/wallet.h"

namespace tolvi::commands {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kLoadProgressEvery = std::chrono::seconds(10);
constexpr auto kHealthInterval = std::chrono::seconds(5);
constexpr auto kClientGrace = std::chrono::seconds(5);
constexpr std::size_t kChannelSize = 64;
// How often a pause in local-only mode looks whether the requests in flight have finished.
constexpr auto kLocalDrainPoll = std::chrono::milliseconds(50);

// What serve runs and with which settings, decided before anything is started.
struct ServePlan {
    hardware::HardwareInfo hardware;
    config::ProviderConfig config;
    std::string public_key;  // the node key's public half, Base64
    // Exactly one inference server on the backend port: vllm-mlx when it is installed, the
    // mlx-lm server otherwise.
    std::unique_ptr<backend::Backend> server;
    std::string install_hint;  // how to install that server, for when it cannot start
    std::string model;
    std::uint16_t backend_port = 0;
    std::chrono::seconds load_timeout{0};
    std::optional<std::string> wallet_address;  // coordinator mode: where earnings go
    std::filesystem::path state_file;            // where the servers this node started are recorded
    // This binary's hash for the attestation, taken at the first registration and kept: the
    // running program does not change when it resumes after a pause.
    std::optional<std::optional<std::string>> binary_hash;
};

// The start-up checks and the local state: host posture, hardware, configuration, node key,
// model and port, and which server to run.
Result<ServePlan> plan_serve(const std::optional<std::string>& model_option, std::optional<std::uint16_t> backend_port,
                             std::chrono::seconds load_timeout) {
    if (auto posture = security::verify_security_posture(); !posture) {
        return fail(fmt::format("Security check failed: {}", posture.error()));
    }
    ServePlan plan;
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));
    plan.hardware = std::move(*hw);
    log::main.info("Starting provider on {} ({} GB RAM, {} GPU cores)", plan.hardware.chip_name,
                   plan.hardware.memory_gb, plan.hardware.gpu_cores);

    auto loaded = config::load_or_create(plan.hardware);
    if (!loaded) return fail(std::move(loaded.error()));
    plan.config = std::move(*loaded);

    auto key_path = crypto::default_key_path();
    if (!key_path) return fail(std::move(key_path.error()));
    auto state_file = backend::default_state_file();
    if (!state_file) return fail(std::move(state_file.error()));
    plan.state_file = std::move(*state_file);
    auto key = crypto::NodeKeyPair::load_or_generate(*key_path);
    if (!key) return fail(std::move(key.error()));
    plan.public_key = key->public_key_base64();
    log::main.info("E2E encryption key loaded (public: {})", plan.public_key);

    plan.model = model_option ? *model_option : plan.config.backend.model.value_or(models::kDefaultModel);
    plan.backend_port = backend_port.value_or(plan.config.backend.port);
    plan.load_timeout = load_timeout;
    const std::string& model = plan.model;
    const std::uint16_t port = plan.backend_port;

    if (auto hash = security::verify_backend_integrity(backend::kVllmMlx.program)) {
        log::main.info("Backend integrity verified: {} hash = {}", backend::kVllmMlx.program, hash->substr(0, 16));
    } else {
        log::main.warn("Backend integrity check skipped: {}", hash.error());
    }

    // A model the cache holds whole is loaded from it without asking the Hub: online, a model
    // installed from the CDN would be downloaded again in full, and a Hub that cannot be reached
    // would hold up the start.
    platform::EnvChanges hub_env;
    if (const auto snapshot = models::complete_snapshot(model)) {
        log::main.info(
            "{} is complete in the HuggingFace cache ({}): the inference server starts with HF_HUB_OFFLINE=1",
            text::printable(model), text::printable(snapshot->string()));
        hub_env.emplace_back("HF_HUB_OFFLINE", "1");
    }

    if (platform::find_program(backend::kVllmMlx.program).value_or(std::nullopt)) {
        auto server = std::make_unique<backend::VllmMlxBackend>(model, port, plan.config.backend.continuous_batching);
        server->set_state_file(plan.state_file);
        server->set_extra_env(std::move(hub_env));
        plan.server = std::move(server);
        plan.install_hint = backend::install_hint(backend::kVllmMlx);
    } else {
        auto server = std::make_unique<backend::MlxLmBackend>(model, port);
        server->set_state_file(plan.state_file);
        server->set_extra_env(std::move(hub_env));
        plan.server = std::move(server);
        plan.install_hint = backend::install_hint(backend::kMlxLm);
    }
    return plan;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Says how long serve has waited for the server, every kLoadProgressEvery; never ends by itself.
asio::awaitable<void> report_loading(std::string_view server, const std::string& model) {
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        co_await sleep_for(kLoadProgressEvery);
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                             started);
        log::main.info("Waiting for {} to load {} ({}s)...", server, model, waited.count());
    }
}

// Waits until the server is ready: its /health answers, then it answers a first completion (a
// large model takes minutes to load, and mlx_lm.server answers /health meanwhile). An error when
// the load timeout passes, the server process ends first, it has no /health, or it answers the
// first request with an error.
asio::awaitable<Status> become_ready(backend::BackendManager& manager, const std::string& base_url,
                                     const ServePlan& plan) {
    const auto deadline = std::chrono::steady_clock::now() + plan.load_timeout;
    while (true) {
        const auto health = co_await backend::health_status(base_url);
        if (health && *health == 404) co_return fail(backend::no_health_endpoint(manager.name()));
        if (health && *health >= 200 && *health < 300) {
            // An answer counts only from our own server: another program's, on the port ours
            // could not bind, is never relayed to. Looked at again after the warm-up, which a
            // server that cannot bind may outlast.
            if (auto own = co_await manager.own_server(); !own) co_return own;
            const auto warm = co_await backend::warm_up(base_url, plan.model, deadline);
            if (warm.outcome == backend::WarmUp::Outcome::Ready) {
                auto still_own = co_await manager.own_server();
                if (!still_own) co_return still_own;
                metrics::node().backend_up.set(1);
                co_return Status{};
            }
            if (warm.outcome == backend::WarmUp::Outcome::Failed) {
                co_return fail(fmt::format("the inference server ({}) answered its first request for {} with {}",
                                           manager.name(), plan.model, warm.detail));
            }
        }
        if (auto status = co_await manager.exited()) {
            co_return fail(fmt::format("the inference server ({}) exited before it became ready ({}). {}",
                                       manager.name(), status->describe(), plan.install_hint));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return fail(
                fmt::format("the inference server ({}) did not load {} within {}s; if the model needs "
                            "longer, raise --load-timeout",
                            manager.name(), plan.model, plan.load_timeout.count()));
        }
        co_await sleep_for(std::chrono::milliseconds(200));
    }
}

asio::awaitable<Status> wait_until_ready(backend::BackendManager& manager, const std::string& base_url,
                                         const ServePlan& plan) {
    auto ended = co_await (become_ready(manager, base_url, plan) || report_loading(manager.name(), plan.model));
    co_return std::move(std::get<0>(ended));
}

// Local-only mode: the local API, once the server is first ready or the node first pauses (then
// it answers that it is paused), until it fails; the serving loop decides when serve ends.
asio::awaitable<Status> serve_local(const ServeOptions& options, const proxy::Target& target,
                                    const std::optional<std::string>& api_key, runtime::WatchObserver open) {
    while (!open.get()) co_await open.changed();
    log::main.info("Local-only mode on port {}", options.port);
    if (api_key) log::main.info("Local API requires an API key on /v1/ routes");
    co_return co_await server::serve_on(options.host, options.port, target, {}, {}, api_key);
}

// Whether a client can send the key in a header: no control character but the tab.
bool header_safe(std::string_view key) {
    return std::ranges::none_of(key, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

// The key the local API wants: from --api-key-file, which must be the owner's alone, or from
// TOLVI_API_KEY. Nothing when neither is given.
Result<std::optional<std::string>> load_api_key(const ServeOptions& options) {
    if (options.api_key_file) {
        const std::string& file = *options.api_key_file;
        if (!options.local) return fail("--api-key-file guards the local API: it needs --local");
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0) {
            return fail(fmt::format("cannot read API key file {}: {}", file,
                                    std::error_code(errno, std::generic_category()).message()));
        }
        if (!S_ISREG(st.st_mode)) return fail(fmt::format("API key file {} is not a regular file", file));
        if ((st.st_mode & 077) != 0) {
            return fail(
                fmt::format("API key file {} can be read by other users (mode {:04o}); make it the owner's "
                            "alone: chmod 600 {}",
                            file, st.st_mode & 07777, file));
        }
        auto text = platform::read_file(file);
        if (!text) return fail(fmt::format("cannot read API key file {}: {}", file, text.error().message()));
        const std::string key(text::trim(*text));
        if (key.empty()) return fail(fmt::format("API key file {} is empty", file));
        if (!header_safe(key)) {
            return fail(
                fmt::format("API key file {} holds a line break or another control character inside the key, which no "
                            "Authorization header can carry; write the key on one line",
                            file));
        }
        return std::optional<std::string>(key);
    }
    if (const char* env = std::getenv("TOLVI_API_KEY"); env && options.local) {
        // A key that is set but blank would leave the API open while the operator meant to close it.
        const std::string key(text::trim(env));
        if (key.empty())
            return fail("TOLVI_API_KEY is set but blank; give it the key, or unset it to serve without one");
        if (!header_safe(key)) {
            return fail(
                "TOLVI_API_KEY holds a line break or another control character, which no Authorization header can "
                "carry; give it the key on one line");
        }
        return std::optional<std::string>(key);
    }
    return std::optional<std::string>();
}

// Keeps ~/.tolvi/serve.json current: checked every second, written when it does not hold the state
// as it is now (the counts changed, or a second serve started beside this one wrote its own there,
// or removed it). Something there that is not a small regular file (a link to a device, say) is
// replaced with a warning, never read through.
asio::awaitable<void> keep_live_state(metrics::LiveState base) {
    const auto found = metrics::live_state_path();
    if (!found) {
        log::main.warn("Could not keep the live state: {}", found.error().message());
        co_return;
    }
    const std::filesystem::path& path = *found;
    (void)platform::create_private_directory(path.parent_path());
    bool warned = false;
    bool unreadable = false;  // the last look found an entry that could not be read
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto state = base;
        metrics::take_counts(state, metrics::node());
        const auto json = metrics::to_json(state);
        const auto on_disk = platform::read_regular_file(path);
        std::error_code ec;
        const bool bad = !on_disk && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        if (bad && !unreadable) {
            log::main.warn("Replacing the live state {}: {}", path.string(), on_disk.error().message());
        }
        unreadable = bad;
        if (!on_disk || *on_disk != json) {
            if (auto saved = metrics::write_live_state(path, json); !saved && !warned) {
                log::main.warn("Could not keep the live state in {}: {}", path.string(), saved.error().message());
                warned = true;
            }
        }
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void announce_shutdown() {
    metrics::node().shutting_down.set(1);
    log::main.info("Shutting down...");
}

void announce_pause(const std::string& reason) {
    metrics::node().pause(reason);
    log::main.info("Pausing: {}", reason);
}

// What ended a stretch of serving.
enum class Ending { Interrupted, Paused };

// Lets the requests in flight finish and send their answers after an interrupt: at most `limit`,
// and a second interrupt ends the wait at once.
asio::awaitable<void> drain_for_shutdown(serving::InFlight& in_flight, asio::signal_set& signals,
                                         std::chrono::seconds limit) {
    in_flight.refusal = "provider is shutting down";
    if (in_flight.running == 0) co_return;
    log::main.info("Letting {} request(s) in flight finish (at most {}s; interrupt again to stop now)...",
                   in_flight.running, limit.count());
    const auto ended = co_await serving::wait_for_in_flight(in_flight, signals, limit);
    if (ended == serving::DrainEnd::TimedOut) {
        log::main.warn("{} request(s) still in flight after {}s; stopping anyway", in_flight.running, limit.count());
    } else if (ended == serving::DrainEnd::Interrupted) {
        log::main.warn("Interrupted again: stopping with {} request(s) in flight", in_flight.running);
    }
}

// Lets the requests in flight finish before a pause, refusing new ones; an interrupt meanwhile
// turns the pause into a shutdown, with its own drain. Says which it became.
asio::awaitable<Ending> drain_for_pause(serving::InFlight& in_flight, asio::signal_set& signals,
                                        std::chrono::seconds limit, const std::string& reason) {
    in_flight.refusal = "provider is paused: " + reason;
    if (in_flight.running == 0) co_return Ending::Paused;
    log::main.info("Letting {} request(s) in flight finish before pausing (at most {}s)...", in_flight.running,
                   limit.count());
    const auto ended = co_await serving::wait_for_in_flight(in_flight, signals, limit);
    if (ended == serving::DrainEnd::TimedOut) {
        log::main.warn("{} request(s) still in flight after {}s; pausing anyway", in_flight.running, limit.count());
    } else if (ended == serving::DrainEnd::Interrupted) {
        announce_shutdown();
        co_await drain_for_shutdown(in_flight, signals, limit);
        co_return Ending::Interrupted;
    }
    co_return Ending::Paused;
}

// The single way a stretch of coordinator mode ends: an interrupt or a pause, the drain, then the
// shutdown signal and the client's grace period. Whatever still runs when this returns is cancelled.
asio::awaitable<void> end_of_stretch(asio::signal_set& signals, const serving::PauseWatch& pause,
                                     runtime::Watch& shutdown, serving::InFlight& in_flight,
                                     std::chrono::seconds drain_limit, Ending& why) {
    auto woke = co_await (signals.async_wait(asio::use_awaitable) || pause.until_paused());
    if (woke.index() == 1) {
        announce_pause(pause.reason());
        why = co_await drain_for_pause(in_flight, signals, drain_limit, pause.reason());
    } else {
        why = Ending::Interrupted;
        announce_shutdown();
        co_await drain_for_shutdown(in_flight, signals, drain_limit);
    }
    shutdown.set(true);
    co_await sleep_for(kClientGrace);
}

// Coordinator mode, one stretch: connect, register and take requests until an interrupt or a
// pause. The client and the event dispatcher run as one group until the client ends after the
// shutdown signal (its events end with it), or until the grace period is over.
asio::awaitable<Ending> serve_network(ServePlan& plan, const ServeOptions& options, const proxy::Target& target,
                                      asio::signal_set& signals, const serving::PauseWatch& pause) {
    auto ex = co_await asio::this_coro::executor;

    coordinator::ClientSettings settings;
    settings.url = options.coordinator;
    settings.hardware = plan.hardware;
    // The stretch's start-up work runs on the blocking pool, since the metrics port, the live state
    // and the pause watch already answer: the model scan afresh each time (models may have been
    // added during a pause), the binary's hash once, and the enclave helper's attestation (a
    // program that may take seconds) at every registration.
    // gcc12-coroutine: each capturing lambda is named before its co_await.
    auto scan = [hardware = plan.hardware] { return models::scan_models(hardware); };
    settings.models = co_await runtime::run_blocking(std::move(scan));
    // The registration names the backend kind "vllm_mlx" whichever server runs: the one value the
    // coordinator is sent.
    settings.backend_name = "vllm_mlx";
    settings.heartbeat_interval = std::chrono::seconds(plan.config.coordinator.heartbeat_interval_secs);
    settings.public_key = plan.public_key;
    settings.ping_after = options.ping_after;
    settings.dead_after = options.dead_link_after;
    if (!plan.binary_hash) plan.binary_hash = co_await runtime::run_blocking(&security::self_binary_hash);
    auto attest = [key = plan.public_key, hash = *plan.binary_hash] {
        return attestation::generate_attestation(key, hash);
    };
    settings.attestation = co_await runtime::run_blocking(std::move(attest));
    settings.wallet_address = plan.wallet_address;

    auto [events_tx, events_rx] = runtime::Queue<coordinator::CoordinatorEvent>::make(ex, kChannelSize);
    auto [outbound_tx, outbound_rx] = runtime::Queue<protocol::ProviderMessage>::make(ex, kChannelSize);
    runtime::Watch shutdown(ex, false);
    auto in_flight = std::make_shared<serving::InFlight>(ex);
    auto client = coordinator::run(std::move(settings), std::move(events_tx), std::move(outbound_rx),
                                   shutdown.observe());
    auto dispatcher = serving::dispatch_events(std::move(events_rx), std::move(outbound_tx), target, in_flight);
    Ending why = Ending::Interrupted;
    co_await ((std::move(client) && std::move(dispatcher)) ||
              end_of_stretch(signals, pause, shutdown, *in_flight, options.drain_timeout, why));
    co_return why;
}

// Local-only mode, one stretch: the local API answers until an interrupt or a pause. A pause
// makes the API refuse new requests at once and lets those in flight finish.
asio::awaitable<Ending> serve_local_stretch(const ServeOptions& options, asio::signal_set& signals,
                                            const serving::PauseWatch& pause) {
    auto woke = co_await (signals.async_wait(asio::use_awaitable) || pause.until_paused());
    if (woke.index() == 0) {
        announce_shutdown();
        co_return Ending::Interrupted;
    }
    announce_pause(pause.reason());
    auto in_flight = [] { return metrics::node().in_flight.value(); };
    if (in_flight() == 0) co_return Ending::Paused;
    log::main.info("Letting {} request(s) in flight finish before pausing (at most {}s)...", in_flight(),
                   options.drain_timeout.count());
    auto finished = [&]() -> asio::awaitable<void> {
        while (in_flight() > 0) co_await sleep_for(kLocalDrainPoll);
    };
    auto ended = co_await (finished() || sleep_for(options.drain_timeout) || signals.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
        log::main.warn("{} request(s) still in flight after {}s; pausing anyway", in_flight(),
                       options.drain_timeout.count());
    } else if (ended.index() == 2) {
        announce_shutdown();
        co_return Ending::Interrupted;
    }
    co_return Ending::Paused;
}

// The server stopped for a pause: nothing of it answers until the node resumes.
asio::awaitable<void> stop_for_pause(backend::BackendManager& manager) {
    metrics::node().backend_up.set(0);
    if (auto stopped = co_await manager.stop(); !stopped) {
        log::main.warn("Error stopping the inference server for the pause: {}", stopped.error().message());
    }
}

// Serving, pause after pause: start the server and wait for it to load, watch it, serve in the
// chosen mode; when the owner's conditions call for a pause, let the requests in flight finish,
// close the coordinator link and stop the server, then wait until they allow serving again.
// Ends after an interrupt, or when the server cannot be started or made ready.
asio::awaitable<Status> serve_stretches(ServePlan& plan, backend::BackendManager& manager, asio::signal_set& signals,
                                        const ServeOptions& options, const proxy::Target& target,
                                        const serving::PauseWatch& pause, runtime::Watch& api_open) {
    bool paused = false;
    while (true) {
        if (pause.wanted()) {
            if (!paused) announce_pause(pause.reason());
            paused = true;
            api_open.set(true);
            auto woke = co_await (pause.until_allowed() || signals.async_wait(asio::use_awaitable));
            if (woke.index() == 1) {
                announce_shutdown();
                co_return Status{};
            }
            log::main.info("Resuming");
        }
        if (auto started = co_await manager.start(false); !started) co_return started;
        auto readiness = co_await (wait_until_ready(manager, target.base_url, plan) ||
                                   signals.async_wait(asio::use_awaitable) || pause.until_paused());
        if (readiness.index() == 1) {
            announce_shutdown();
            co_return Status{};
        }
        if (readiness.index() == 2) {
            co_await stop_for_pause(manager);
            continue;
        }
        if (auto& ready = std::get<0>(readiness); !ready) co_return std::move(ready);
        paused = false;
        metrics::node().resume();
        // The monitor starts once the server is ready: a model still loading is not "unhealthy".
        manager.start_monitor();
        log::main.info("Backend URL: {}", target.base_url);
        api_open.set(true);
        const Ending ending = options.local ? co_await serve_local_stretch(options, signals, pause)
                                            : co_await serve_network(plan, options, target, signals, pause);
        if (ending == Ending::Interrupted) co_return Status{};
        paused = true;
        co_await stop_for_pause(manager);
    }
}

// With everything checked and bound: serve until the end, the owner's conditions watched beside,
// and in local-only mode the local API beside too.
asio::awaitable<Status> serve_until_done(ServePlan& plan, backend::BackendManager& manager, asio::signal_set& signals,
                                         const ServeOptions& options, const std::optional<std::string>& api_key,
                                         serving::PauseWatch& pause) {
    auto ex = co_await asio::this_coro::executor;
    // gcc12-coroutine: the awaited URL is a statement of its own, apart from the aggregate.
    std::string backend_url = co_await manager.base_url();
    const proxy::Target target{std::move(backend_url), plan.model, options.stall_timeout};
    runtime::Watch api_open(ex, false);
    auto stretches = serve_stretches(plan, manager, signals, options, target, pause, api_open);
    if (!options.local) {
        auto ended = co_await (std::move(stretches) || pause.run());
        if (ended.index() == 0) co_return std::move(std::get<0>(ended));
        co_return Status{};
    }
    auto ended = co_await (std::move(stretches) || serve_local(options, target, api_key, api_open.observe()) ||
                           pause.run());
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    if (ended.index() == 1) co_return std::move(std::get<1>(ended));
    co_return Status{};
}

}  // namespace

Result<std::optional<std::string>> check_serve_options(const ServeOptions& options) {
    // A coordinator URL that can never be connected to ends serve here, rather than being
    // retried for ever once the server is up.
    if (!options.local) {
        auto url = net::parse_url(options.coordinator);
        if (!url) return fail(std::move(url.error()).context("invalid coordinator URL"));
        if (url->scheme != "ws" && url->scheme != "wss") {
            return fail(
                fmt::format("invalid coordinator URL '{}': it must start with ws:// or wss://", options.coordinator));
        }
    }
    boost::system::error_code host_ec;
    (void)asio::ip::make_address(options.host, host_ec);
    if (host_ec) return fail(fmt::format("invalid --host '{}': give an IP address such as 127.0.0.1", options.host));
    if (options.stall_timeout.count() == 0) return fail("--stall-timeout must be at least 1 second");
    if (options.check_every.count() == 0) return fail("--check-every must be at least 1 second");
    return load_api_key(options);
}

asio::awaitable<Status> cmd_serve(ServeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto api_key = check_serve_options(options);
    if (!api_key) co_return fail(std::move(api_key.error()));
    auto plan = plan_serve(options.model, options.backend_port, options.load_timeout);
    if (!plan) co_return fail(std::move(plan.error()));
    // Before anything starts: a Keychain that will not answer ends serve here, rather than the
    // node registering without a wallet (or with another one).
    if (!options.local) {
        auto wallet = wallet::Wallet::load_or_create();
        if (!wallet) co_return fail(std::move(wallet.error()));
        plan->wallet_address = wallet->address;
    }
    // A server that a killed run left behind goes first (it may hold the port); then never
    // health-check and relay to a server that is not ours.
    co_await backend::stop_leftover_server(plan->state_file);
    if (backend::port_in_use(plan->backend_port)) co_return fail(backend::port_in_use_message(plan->backend_port));

    // Signals are caught from here on, so an interrupt during start-up still stops the server.
    asio::signal_set signals(ex);
    boost::system::error_code sig_ec;
    signals.add(SIGINT, sig_ec);
    if (!sig_ec) signals.add(SIGTERM, sig_ec);
    if (!sig_ec) signals.add(SIGHUP, sig_ec);  // the terminal closed
    if (sig_ec) co_return fail(Error::from_code(sig_ec));

    // Bound before the server starts, so a metrics port that is taken leaves nothing running.
    std::optional<server::MetricsServer> metrics_server;
    if (options.metrics_port) {
        metrics::Info info{TOLVI_VERSION, std::string(plan->server->name()), plan->model};
        auto bound = server::MetricsServer::bind(ex, *options.metrics_port, std::move(info), !options.local);
        if (!bound) co_return fail(std::move(bound.error()));
        metrics_server.emplace(std::move(*bound));
    }
    metrics::LiveState live;
    live.pid = ::getpid();
    live.identity = platform::process_identity(::getpid()).value_or(platform::ProcessIdentity{});
    live.started_at = metrics::unix_seconds_now();
    live.mode = options.local ? "local" : "coordinator";
    live.model = plan->model;
    live.backend_port = plan->backend_port;
    if (metrics_server) live.metrics_port = metrics_server->port();

    backend::BackendManager manager(ex, std::move(plan->server), kHealthInterval, plan->load_timeout);
    // The owner's conditions are read once before anything starts: a node started on battery
    // does not load its model first.
    serving::PauseWatch pause(ex, options.conditions, options.check_every, options.resume_after);
    co_await pause.check();

    // From here on every way out stops the server first, a failure nobody expected too. The live
    // state and the metrics port last as long as the serving does.
    Status outcome;
    try {
        auto serving = serve_until_done(*plan, manager, signals, options, *api_key, pause);
        auto state = keep_live_state(std::move(live));
        if (metrics_server) {
            auto ended = co_await (std::move(serving) || std::move(state) || metrics_server->run());
            if (ended.index() == 0) outcome = std::move(std::get<0>(ended));
        } else {
            auto ended = co_await (std::move(serving) || std::move(state));
            if (ended.index() == 0) outcome = std::move(std::get<0>(ended));
        }
    } catch (const std::exception& e) {
        outcome = fail(fmt::format("unexpected failure: {}", e.what()));
    }
    if (const auto live = metrics::live_state_path()) metrics::remove_live_state(*live, ::getpid());
    auto stopped = co_await manager.stop();
    if (!outcome) co_return outcome;
    co_return stopped;
}

}  // namespace tolvi::commands
