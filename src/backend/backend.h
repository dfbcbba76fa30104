// The inference server the node runs as a child process, behind one interface with two
// implementations: the vllm-mlx server and the mlx-lm server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/servers.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/child.h"
#include "platform/process.h"

namespace tolvi::backend {

// How an inference server is stopped, whether this run started it or an earlier one left it
// behind: SIGTERM, up to kStopGrace for it to end, then SIGKILL and up to kKillWait more.
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::seconds kKillWait{5};

class Backend {
public:
    virtual ~Backend() = default;
    virtual boost::asio::awaitable<Status> start() = 0;
    virtual boost::asio::awaitable<Status> stop() = 0;
    virtual boost::asio::awaitable<bool> health() = 0;
    virtual std::string base_url() const = 0;
    virtual std::string_view name() const = 0;
    // The one model it serves, as named on its command line.
    virtual std::string model() const = 0;
    // When the server process has ended on its own: its exit status (reaping it).
    virtual std::optional<platform::ExitStatus> exited() = 0;
    // Whether a server process was started and not stopped since (it may have ended on its own).
    virtual bool running() const = 0;
    // The port it was told to listen on.
    virtual std::uint16_t port() const = 0;
    // Whether the server process, or one of its group, holds the socket listening on its port:
    // false when none does (another program answers there, or no server runs); nothing when the
    // system cannot tell. Blocking: it reads the system's tables.
    virtual std::optional<bool> holds_port() const = 0;
};

// The refusal of a backend port that another program holds: at start, and for a server that
// finds another answering on its port.
std::string port_in_use_message(std::uint16_t port);

// GET <base_url>/health within 5 seconds: the status it answered, nothing when it could not be asked.
boost::asio::awaitable<std::optional<unsigned>> health_status(std::string base_url);
// The same probe: any 2xx is healthy.
boost::asio::awaitable<bool> check_health(std::string base_url);

// A healthy /health says only that the server process is up: mlx_lm.server answers it while the
// model is still loading, and goes on answering it when the load failed. The server is ready once
// it has answered one completion of one token (not streamed, the served model, one short message).
struct WarmUp {
    enum class Outcome { Ready, Retry, Failed };
    Outcome outcome = Outcome::Retry;
    // Retry: why it could not be asked (not listening yet, gone, out of time); Failed: the
    // server's error answer.
    std::string detail;
};
// Asked by `deadline`, the end of the load time (one that has passed still gets a last try).
boost::asio::awaitable<WarmUp> warm_up(std::string base_url, std::string model,
                                       std::chrono::steady_clock::time_point deadline);

// The text for a server whose /health answers 404: an mlx-lm older than the probe.
std::string no_health_endpoint(std::string_view server);

// The level a line of the server's own output is logged at: a Python logging level at its head
// ("INFO:", "WARNING:", "ERROR:", "CRITICAL:", "DEBUG:", or "… - INFO - …") decides; other lines
// from standard output are INFO, from standard error WARN.
log::Level server_line_level(std::string_view line, std::string_view label);

// Whether anything accepts TCP connections on 127.0.0.1:port.
bool port_in_use(std::uint16_t port);

// Copies one output pipe of a child into the log, line by line, under `target` ("vllm_mlx" or
// "mlx_lm"): "stdout" and "stderr" lines at server_line_level, anything else at DEBUG. `open`,
// when given, counts the forwarders still reading: one more from here, one less when the pipe
// reaches its end. `target` must outlive the forwarder (a literal).
void spawn_log_forwarder(const boost::asio::any_io_executor& ex, int fd, std::string_view label,
                         std::shared_ptr<std::atomic<int>> open = nullptr,
                         std::string_view target = kVllmMlx.log_target);

// The shared machinery: one child process, started and stopped with the given texts.
class ChildBackend : public Backend {
public:
    boost::asio::awaitable<Status> stop() override;
    boost::asio::awaitable<bool> health() override;
    std::string base_url() const override;
    std::string model() const override { return model_; }
    std::optional<platform::ExitStatus> exited() override;
    bool running() const override { return child_.has_value(); }
    std::uint16_t port() const override { return port_; }
    std::optional<bool> holds_port() const override;
    // How long stop waits after SIGTERM before it kills (tests shorten it).
    void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }
    // Where each started server is recorded, so a later run can stop it if this one is killed.
    void set_state_file(std::filesystem::path file) { state_file_ = std::move(file); }
    // Environment changes every start of the server gets, after its own (HF_HUB_OFFLINE=1 for a
    // model the cache holds whole).
    void set_extra_env(platform::EnvChanges env) { extra_env_ = std::move(env); }

protected:
    ChildBackend(std::string model, std::uint16_t port) : model_(std::move(model)), port_(port) {}
    // Starts `program` with `args` and `env` changes, its output piped into the log under
    // `log_target` (a literal).
    Status launch(const std::string& program, const std::vector<std::string>& args, platform::EnvChanges env,
                  std::string_view log_target, const boost::asio::any_io_executor& ex);
    // Refuses a port that something already listens on: a server that cannot bind it would only
    // exit, and until it does the port's answers would come from another program's server.
    Status port_free() const;

    std::string model_;
    std::uint16_t port_;
    std::chrono::milliseconds stop_grace_{kStopGrace};
    std::optional<std::filesystem::path> state_file_;
    platform::EnvChanges extra_env_;

private:
    // After the server ended: waits, briefly, until its output has been read to the end, so its
    // last lines reach the log before we say it stopped.
    boost::asio::awaitable<void> drain_output();

    std::optional<platform::ChildProcess> child_;
    std::shared_ptr<std::atomic<int>> forwarding_ = std::make_shared<std::atomic<int>>(0);
};

class VllmMlxBackend final : public ChildBackend {
public:
    VllmMlxBackend(std::string model, std::uint16_t port, bool continuous_batching);
    boost::asio::awaitable<Status> start() override;
    std::string_view name() const override { return kVllmMlx.name; }
    std::vector<std::string> args() const;
    // Without continuous batching, vllm-mlx's single-request engine answers a second request at
    // once with an empty stream (or 503); told to, it lets it wait its turn instead.
    platform::EnvChanges env() const;

private:
    bool continuous_batching_;
};

class MlxLmBackend final : public ChildBackend {
public:
    MlxLmBackend(std::string model, std::uint16_t port);
    boost::asio::awaitable<Status> start() override;
    std::string_view name() const override { return kMlxLm.name; }
    std::vector<std::string> args() const;
};

// ["a", "b"]: each argument quoted, for log lines.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace tolvi::backend
