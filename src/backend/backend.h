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

#include "core/error.h"
#include "platform/child.h"

namespace tolvi::backend {

class Backend {
public:
    virtual ~Backend() = default;
    virtual boost::asio::awaitable<Status> start() = 0;
    virtual boost::asio::awaitable<Status> stop() = 0;
    virtual boost::asio::awaitable<bool> health() = 0;
    virtual std::string base_url() const = 0;
    virtual std::string_view name() const = 0;
    // When the server process has ended on its own: its exit status (reaping it).
    virtual std::optional<platform::ExitStatus> exited() = 0;
};

// GET <base_url>/health within 5 seconds; any 2xx is healthy.
boost::asio::awaitable<bool> check_health(std::string base_url);

// Whether anything accepts TCP connections on 127.0.0.1:port.
bool port_in_use(std::uint16_t port);

// Whether "which NAME" finds the program.
bool binary_exists(const std::string& name);

// Copies one output pipe of a child into the log, line by line, under the target "vllm_mlx":
// "stdout" lines at INFO, "stderr" at WARN, anything else at DEBUG. `open`, when given, counts the
// forwarders still reading: one more from here, one less when the pipe reaches its end.
void spawn_log_forwarder(const boost::asio::any_io_executor& ex, int fd, std::string_view label,
                         std::shared_ptr<std::atomic<int>> open = nullptr);

// The shared machinery: one child process, started and stopped with the given texts.
class ChildBackend : public Backend {
public:
    boost::asio::awaitable<Status> stop() override;
    boost::asio::awaitable<bool> health() override;
    std::string base_url() const override;
    std::optional<platform::ExitStatus> exited() override;
    // How long stop waits after SIGTERM before it kills (tests shorten it).
    void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }
    // Where each started server is recorded, so a later run can stop it if this one is killed.
    void set_state_file(std::filesystem::path file) { state_file_ = std::move(file); }

protected:
    explicit ChildBackend(std::uint16_t port) : port_(port) {}
    // Starts `program` with `args`; output piped into the log or left on our own streams.
    Status launch(const std::string& program, const std::vector<std::string>& args, bool forward_output,
                  const boost::asio::any_io_executor& ex);
    bool running() const { return child_.has_value(); }

    std::uint16_t port_;
    std::chrono::milliseconds stop_grace_{std::chrono::seconds(10)};
    std::optional<std::filesystem::path> state_file_;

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
    std::string_view name() const override { return "vllm-mlx"; }
    std::vector<std::string> args() const;

private:
    std::string model_;
    bool continuous_batching_;
};

class MlxLmBackend final : public ChildBackend {
public:
    MlxLmBackend(std::string model, std::uint16_t port);
    boost::asio::awaitable<Status> start() override;
    std::string_view name() const override { return "mlx-lm"; }
    std::vector<std::string> args() const;

private:
    std::string model_;
};

// ["a", "b"]: each argument quoted, for log lines.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace tolvi::backend
