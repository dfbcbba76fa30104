// The wallet that receives earnings: a secret key kept in the Keychain (or, as a fallback, in an
// owner-only file) and the public address derived from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvi::wallet {

inline constexpr const char* kKeychainService = "io.tolvi.provider";
inline constexpr const char* kKeychainAccount = "wallet-private-key";

struct Wallet {
    std::string private_key;  // 64 lower-case hex characters; never printed or logged
    std::string address;      // "0x" + 40 lower-case hex characters

    // From the Keychain, else from the key file (migrating it), else a new key.
    static Result<Wallet> load_or_create();
    // Removes the Keychain item and the key file.
    static Status remove();
};

bool save_to_keychain(const std::string& private_key);
Result<std::string> address_from_private_key(std::string_view private_key);
std::filesystem::path wallet_file_path();

}  // namespace tolvi::wallet
