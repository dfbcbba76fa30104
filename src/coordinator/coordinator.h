// The link to the coordinator: connect, register, heartbeat, forward queued messages, turn
// requests into events, answer attestation challenges, and reconnect with a doubling delay.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "defaults.h"
#include "protocol/protocol.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace tolvi::coordinator {

struct Connected {};
struct Disconnected {};
struct InferenceRequest {
    std::string request_id;
    protocol::Json body;
};
struct Cancel {
    std::string request_id;
};
using CoordinatorEvent = std::variant<Connected, Disconnected, InferenceRequest, Cancel>;

using EventSender = runtime::Queue<CoordinatorEvent>::Sender;
using EventReceiver = runtime::Queue<CoordinatorEvent>::Receiver;
using OutboundSender = runtime::Queue<protocol::ProviderMessage>::Sender;
using OutboundReceiver = runtime::Queue<protocol::ProviderMessage>::Receiver;

// What the client connects with and registers as.
struct ClientSettings {
    std::string url;
    hardware::HardwareInfo hardware;
    std::vector<models::ModelInfo> models;
    std::string backend_name;
    std::chrono::seconds heartbeat_interval{defaults::kHeartbeatIntervalSecs};
    std::optional<std::string> public_key;
    std::optional<std::string> wallet_address;
    std::optional<protocol::Json> attestation;
    // A link silent this long gets a ping; silent this long it is dead and the client reconnects.
    std::chrono::seconds ping_after{defaults::kPingAfterSecs};
    std::chrono::seconds dead_after{defaults::kDeadLinkAfterSecs};
};

// Connections one after another until shutdown or an orderly end.
boost::asio::awaitable<void> run(ClientSettings settings, EventSender events, OutboundReceiver outbound,
                                 runtime::WatchObserver shutdown);

// One connection from connecting to its end: success for an orderly end, an error otherwise.
boost::asio::awaitable<Status> connect_and_run(const ClientSettings& settings, EventSender& events,
                                               OutboundReceiver& outbound, runtime::WatchObserver& shutdown);

}  // namespace tolvi::coordinator
