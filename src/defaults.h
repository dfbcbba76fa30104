// Network defaults of the command line: every default names the same coordinator host.
#pragma once

namespace tolvi::defaults {

inline constexpr const char* kCoordinatorHost = "coordinator.tolvi.io";
inline constexpr const char* kServeCoordinator = "ws://localhost:8080/ws/provider";
inline constexpr const char* kInstallCoordinator = "wss://coordinator.tolvi.io/ws/provider";
inline constexpr const char* kProfileUrl = "https://coordinator.tolvi.io/enroll.mobileconfig";
inline constexpr const char* kApiUrl = "https://coordinator.tolvi.io";

// The model CDN: an anonymous object store reached over HTTPS and through the S3 interface.
inline constexpr const char* kCdnBaseUrl = "https://models.tolvi.io";
inline constexpr const char* kCdnBucket = "s3://tolvi-models";
inline constexpr const char* kCdnRegion = "us-east-1";

}  // namespace tolvi::defaults
