// serve: check the host, load the local state, run one inference server under the backend
// manager, then either offer the local API or join the network through the coordinator.
#include <chrono>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "attestation/attestation.h"
#include "backend/manager.h"
#include "commands/network.h"
#include "config/config.h"
#include "coordinator/coordinator.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"
#include "models/models.h"
#include "platform/paths.h"
#include "proxy/proxy.h"
#include "security/security.h"
#include "server/server.h"
#include "wallet/wallet.h"

namespace tolvi::commands {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kDefaultModel = "mlx-community/Qwen3.5-9B-MLX-4bit";
constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kHealthInterval = std::chrono::seconds(5);
constexpr auto kClientGrace = std::chrono::seconds(5);
constexpr std::size_t kChannelSize = 64;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits until the server answers its health check, at most kReadyLimit; an error when the server
// process ended before it ever answered.
asio::awaitable<Status> wait_until_ready(backend::BackendManager& manager, const std::string& base_url,
                                         std::string_view install_hint) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (co_await backend::check_health(base_url)) co_return Status{};
        if (auto status = co_await manager.exited()) {
            co_return fail(fmt::format("the inference server ({}) exited before it became ready ({}). {}",
                                       manager.name(), status->describe(), install_hint));
        }
        co_await sleep_for(std::chrono::milliseconds(200));
    }
    log::main.warn("Backend {} did not answer its health check within {}s; continuing", manager.name(),
                   kReadyLimit.count());
    co_return Status{};
}

// Receives coordinator events until the client ends (or serve aborts this task).
asio::awaitable<void> event_loop(coordinator::EventReceiver events, coordinator::OutboundSender outbound,
                                 std::string backend_url, runtime::WatchObserver abort) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        auto polled = events.try_receive();
        if (polled.closed) co_return;
        if (!polled.item) {
            auto woke = co_await (events.ready() || abort.wait());
            if (woke.index() == 1) co_return;
            continue;
        }
        if (abort.has_changed()) co_return;
        std::visit(
            [&](auto& event) {
                using T = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<T, coordinator::Connected>) {
                    log::main.info("Connected to coordinator");
                } else if constexpr (std::is_same_v<T, coordinator::Disconnected>) {
                    log::main.warn("Disconnected from coordinator");
                } else if constexpr (std::is_same_v<T, coordinator::InferenceRequest>) {
                    asio::co_spawn(ex,
                                   proxy::handle_inference_request(std::move(event.request_id), std::move(event.body),
                                                                   backend_url, outbound),
                                   asio::detached);
                } else {
                    log::main.info("Cancel request for {} (not yet implemented)", event.request_id);
                }
            },
            *polled.item);
    }
}

}  // namespace

asio::awaitable<Status> cmd_serve(bool local, std::string coordinator_url, std::uint16_t port,
                                  std::optional<std::string> model_option, std::optional<std::uint16_t> backend_port) {
    auto ex = co_await asio::this_coro::executor;

    if (auto posture = security::verify_security_posture(); !posture) {
        co_return fail(fmt::format("Security check failed: {}", posture.error()));
    }
    auto hw = hardware::detect();
    if (!hw) co_return fail(std::move(hw.error()));
    log::main.info("Starting provider on {} ({} GB RAM, {} GPU cores)", hw->chip_name, hw->memory_gb, hw->gpu_cores);

    auto config_path = config::default_config_path();
    if (!config_path) co_return fail(std::move(config_path.error()));
    config::ProviderConfig cfg;
    if (platform::exists(*config_path)) {
        auto loaded = config::load(*config_path);
        if (!loaded) co_return fail(std::move(loaded.error()));
        cfg = std::move(*loaded);
    } else {
        cfg = config::ProviderConfig::default_for_hardware(*hw);
        if (auto saved = config::save(*config_path, cfg); !saved) co_return fail(std::move(saved.error()));
    }
    if (cfg.coordinator.heartbeat_interval_secs == 0) {
        co_return fail(fmt::format("invalid configuration in {}: coordinator.heartbeat_interval_secs must be at least 1",
                                   config_path->string()));
    }

    auto key_path = crypto::default_key_path();
    if (!key_path) co_return fail(std::move(key_path.error()));
    auto key = crypto::NodeKeyPair::load_or_generate(*key_path);
    if (!key) co_return fail(std::move(key.error()));
    const std::string public_key = key->public_key_base64();
    log::main.info("E2E encryption key loaded (public: {})", public_key);

    const std::string model = model_option ? *model_option : cfg.backend.model.value_or(kDefaultModel);
    const std::uint16_t backend_port_value = backend_port.value_or(cfg.backend.port);

    if (auto hash = security::verify_backend_integrity("vllm-mlx")) {
        log::main.info("Backend integrity verified: vllm-mlx hash = {}", hash->substr(0, 16));
    } else {
        log::main.warn("Backend integrity check skipped: {}", hash.error());
    }

    // Exactly one inference server on the backend port, owned by the manager: vllm-mlx when it
    // is installed, the mlx-lm server otherwise.
    std::unique_ptr<backend::Backend> server;
    std::string install_hint;
    if (backend::binary_exists("vllm-mlx")) {
        server = std::make_unique<backend::VllmMlxBackend>(model, backend_port_value, cfg.backend.continuous_batching);
        install_hint = "Install it with: pip install vllm-mlx";
    } else {
        server = std::make_unique<backend::MlxLmBackend>(model, backend_port_value);
        install_hint = "Install with: pip3 install mlx-lm";
    }
    // Signals are caught from here on, so an interrupt during start-up still stops the server.
    asio::signal_set signals(ex);
    boost::system::error_code sig_ec;
    signals.add(SIGINT, sig_ec);
    if (!sig_ec) signals.add(SIGTERM, sig_ec);
    if (sig_ec) co_return fail(Error::from_code(sig_ec));

    backend::BackendManager manager(ex, std::move(server), kHealthInterval);
    // The monitor starts once the server is ready: a model still loading is not "unhealthy".
    if (auto started = co_await manager.start(false); !started) co_return fail(std::move(started.error()));
    const std::string backend_url = co_await manager.base_url();

    // From here on every way out stops the backend first.
    auto stop_then = [&](Status outcome) -> asio::awaitable<Status> {
        auto stopped = co_await manager.stop();
        if (!outcome) co_return outcome;
        co_return stopped;
    };

    auto readiness = co_await (wait_until_ready(manager, backend_url, install_hint) ||
                               signals.async_wait(asio::use_awaitable));
    if (readiness.index() == 1) {
        log::main.info("Shutting down...");
        Status done;
        co_return co_await stop_then(std::move(done));
    }
    if (auto& ready = std::get<0>(readiness); !ready) co_return co_await stop_then(std::move(ready));
    manager.start_monitor();
    log::main.info("Backend URL: {}", backend_url);

    if (local) {
        log::main.info("Local-only mode on port {}", port);
        auto ended = co_await (server::start_server(port, backend_url) || signals.async_wait(asio::use_awaitable));
        if (ended.index() == 0) co_return co_await stop_then(std::move(std::get<0>(ended)));
        log::main.info("Shutting down...");
        Status done;
        co_return co_await stop_then(std::move(done));
    }

    log::main.info("Connecting to coordinator: {}", coordinator_url);
    auto models = models::scan_models(*hw);

    auto [events_tx, events_rx] = runtime::Queue<coordinator::CoordinatorEvent>::make(ex, kChannelSize);
    auto [outbound_tx, outbound_rx] = runtime::Queue<protocol::ProviderMessage>::make(ex, kChannelSize);
    runtime::Watch shutdown(ex, false);

    auto binary_hash = security::self_binary_hash();
    auto attestation = attestation::generate_attestation(public_key, binary_hash);
    std::optional<std::string> wallet_address;
    if (auto wallet = wallet::Wallet::load_or_create()) wallet_address = wallet->address;

    coordinator::CoordinatorClient client;
    client.url = coordinator_url;
    client.hardware = *hw;
    client.models = std::move(models);
    client.backend_name = "vllm_mlx";
    client.heartbeat_interval = std::chrono::seconds(cfg.coordinator.heartbeat_interval_secs);
    client.public_key = public_key;
    client.wallet_address = wallet_address;
    client.attestation = std::move(attestation);

    // The completion handlers own their watch: a client still running after the grace period may
    // finish after this command has returned.
    auto client_done = std::make_shared<runtime::Watch>(ex, false);
    auto client_done_seen = client_done->observe();
    asio::co_spawn(ex, coordinator::run(std::move(client), std::move(events_tx), std::move(outbound_rx), shutdown.observe()),
                   [client_done](std::exception_ptr) { client_done->set(true); });
    runtime::Watch abort_events(ex, false);
    auto events_done = std::make_shared<runtime::Watch>(ex, false);
    auto events_done_seen = events_done->observe();
    asio::co_spawn(ex, event_loop(std::move(events_rx), std::move(outbound_tx), backend_url, abort_events.observe()),
                   [events_done](std::exception_ptr) { events_done->set(true); });

    co_await signals.async_wait(asio::use_awaitable);
    log::main.info("Shutting down...");
    shutdown.set(true);
    {
        asio::steady_timer grace(ex, kClientGrace);
        co_await (client_done_seen.wait() || grace.async_wait(asio::use_awaitable));
    }
    abort_events.set(true);
    // The event loop only holds references into this frame while it runs: let it notice first.
    co_await events_done_seen.wait();
    Status done;
    co_return co_await stop_then(std::move(done));
}

}  // namespace tolvi::commands
