// Every default of the command line and the configuration file, in one place; every network
// default names the same coordinator host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvi::defaults {

inline constexpr const char* kCoordinatorHost = "coordinator.tolvi.io";
inline constexpr const char* kServeCoordinator = "ws://localhost:8080/ws/provider";
inline constexpr const char* kInstallCoordinator = "wss://coordinator.tolvi.io/ws/provider";
inline constexpr const char* kProfileUrl = "https://coordinator.tolvi.io/enroll.mobileconfig";
inline constexpr const char* kApiUrl = "https://coordinator.tolvi.io";

// The local API's bind address (serve --host): every interface.
inline constexpr const char* kApiHost = "0.0.0.0";
// The local API's port (serve --port), the lines `logs` shows, and the configuration file's
// backend port and heartbeat interval.
inline constexpr std::uint16_t kApiPort = 8000;
inline constexpr std::size_t kLogLines = 50;
inline constexpr std::uint16_t kBackendPort = 8100;
// The configuration file's memory kept back for the system, and whether vllm-mlx batches requests.
inline constexpr std::uint64_t kMemoryReserveGb = 4;
inline constexpr bool kContinuousBatching = true;
inline constexpr std::uint64_t kHeartbeatIntervalSecs = 30;
// How long serve waits for the inference server to load its model (serve --load-timeout).
inline constexpr std::uint64_t kLoadTimeoutSecs = 600;
// When the coordinator link has been silent: a ping after this long (serve --ping-after), and the
// link counts as dead after this long (serve --dead-link-after).
inline constexpr std::uint64_t kPingAfterSecs = 30;
inline constexpr std::uint64_t kDeadLinkAfterSecs = 90;
// How long a relayed answer may go without a single byte from the inference server before the
// request fails (serve --stall-timeout): vllm-mlx's own limit.
inline constexpr std::uint64_t kStallTimeoutSecs = 300;
// How long serve lets requests in flight finish after the first interrupt (serve --drain-timeout).
inline constexpr std::uint64_t kDrainTimeoutSecs = 30;
// How long every one of the owner's conditions must allow serving before a paused node resumes
// (serve --resume-after), and how often they are checked (serve --check-every).
inline constexpr std::uint64_t kResumeAfterSecs = 60;
inline constexpr std::uint64_t kConditionCheckSecs = 5;

// The model CDN: an anonymous object store reached over HTTPS and through the S3 interface.
inline constexpr const char* kCdnBaseUrl = "https://models.tolvi.io";
inline constexpr const char* kCdnBucket = "s3://tolvi-models";
inline constexpr const char* kCdnRegion = "us-east-1";

}  // namespace tolvi::defaults
