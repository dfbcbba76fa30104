// The wallet that receives earnings: a secret key kept in the Keychain (or, as a fallback, in an
// owner-only file) and the public address derived from it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/platform.h"

namespace tolvi::wallet {

inline constexpr const char* kKeychainService = "io.tolvi.provider";
inline constexpr const char* kKeychainAccount = "wallet-private-key";

// Where the key lives: the login Keychain (the key file being the older place and the fallback),
// or the key file alone. The environment variable below chooses the file, so that a demo or a
// test run on a Mac leaves the owner's login Keychain untouched.
enum class Store { Keychain, File };
inline constexpr const char* kStoreVariable = "TOLVI_WALLET_STORE";
// Unset or empty: the Keychain; "keychain" or "file"; anything else is refused rather than
// guessed, since a misspelt "file" must not send a demo's key into the real Keychain.
Result<Store> store_from_environment();

// The Keychain item that holds the key: the system's in normal use, a test's own to make each
// answer of the Keychain happen.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual std::expected<std::optional<std::string>, platform::KeychainRefusal> find() = 0;
    virtual void remove() = 0;
    virtual bool add(const std::string& private_key) = 0;
};
Keychain& system_keychain();

struct Wallet {
    std::string private_key;  // 64 hex characters (lower-case when made here); never printed or logged
    std::string address;      // "0x" + 40 lower-case hex characters
    Store store = Store::Keychain;

    // From the Keychain, else from the key file (migrating it), else a new key. Only a Keychain
    // that has no such item leads on to the file and to a new key: any other Keychain failure,
    // or an item that holds no key, is an error, so the wallet never changes by itself. A new key
    // is made holding a lock in the node folder and stored only where no key is, so commands that
    // start at once on a machine without a wallet all end with the one wallet stored.
    static Result<Wallet> load_or_create();
    static Result<Wallet> load_or_create(Store store, Keychain& keychain);
    // Removes the Keychain item and the key file (the file alone with the file store).
    static Status remove();
};

// Stores the key in the Keychain when it holds no wallet item yet; false when it refused (an item
// already there included).
bool save_to_keychain(const std::string& private_key);
// The address of a key; an error for anything but 64 hex characters.
Result<std::string> address_from_private_key(std::string_view private_key);
// ~/.tolvi/wallet_key, where the file store keeps the key.
Result<std::filesystem::path> wallet_file_path();

}  // namespace tolvi::wallet
