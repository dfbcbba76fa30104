// The node's long-lived X25519 key pair.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tolvi::crypto {

using Key32 = std::array<std::uint8_t, 32>;

struct NodeKeyPair {
    Key32 secret{};
    Key32 public_key{};

    // Derives the public half (RFC 7748 base-point multiplication).
    static Result<NodeKeyPair> from_secret(const Key32& secret);

    // The public key in standard Base64 with padding (44 characters).
    std::string public_key_base64() const;

    // The pair stored at `path`, or a new one written there (mode 0600) when nothing exists.
    static Result<NodeKeyPair> load_or_generate(const std::filesystem::path& path);
};

// The node key's file in the node folder.
inline constexpr const char* kNodeKeyFile = "node_key";

// "~/.tolvi/node_key".
Result<std::filesystem::path> default_key_path();

// Bytes from the operating system's cryptographic random source.
Status random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace tolvi::crypto
