#include "wallet/wallet.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "security/security.h"

namespace tolvi::wallet {
namespace {

constexpr log::Target kLog{"tolvi_provider::wallet"};

// Exactly 32 bytes from the system's secure random device; nothing else will do.
Result<std::string> random_key_bytes() {
    const platform::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno).context("failed to open /dev/urandom for a new wallet key"));
    std::string bytes(32, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return fail(Error::from_errno(err).context("failed to read 32 random bytes from /dev/urandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

class SystemKeychain final : public Keychain {
public:
    std::expected<std::optional<std::string>, platform::KeychainRefusal> find() override {
        return platform::keychain_find(kKeychainService, kKeychainAccount);
    }
    void remove() override { platform::keychain_delete(kKeychainService, kKeychainAccount); }
    bool add(const std::string& private_key) override {
        return platform::keychain_add(kKeychainService, kKeychainAccount, private_key);
    }
};

// The item as the operator finds it in Keychain Access or with the security tool.
std::string item_name() { return fmt::format("\"{}\" (account \"{}\")", kKeychainService, kKeychainAccount); }

// A Keychain that would not answer leaves everything as it is: a new key here would send the
// earnings to another address while the stored one is only locked or not ours to read.
Error keychain_refused(const platform::KeychainRefusal& refusal) {
    Error e(fmt::format(
        "the Keychain would not give out the wallet key ({}); nothing was created or replaced. Unlock the login "
        "Keychain (log in, or run: security unlock-keychain), allow tolvi-provider to use the item {} in Keychain "
        "Access (a rebuilt binary must be allowed again), or inspect that item, then run the command again",
        refusal.status, item_name()));
    if (!refusal.text.empty()) e = Error(refusal.text).context(e.message());
    return e;
}

bool is_hex(std::string_view key) {
    return std::ranges::all_of(key, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

Error not_a_hex_key() {
    return Error(fmt::format(
        "the Keychain item {} does not hold a wallet key (64 hex characters expected, other characters found); "
        "nothing was created or replaced. Inspect the item in Keychain Access: tolvi-provider never overwrites it",
        item_name()));
}

Error not_a_key(std::size_t length) {
    return Error(fmt::format(
        "the Keychain item {} does not hold a wallet key (64 characters expected, {} found); nothing was created or "
        "replaced. Inspect the item in Keychain Access: tolvi-provider never overwrites it",
        item_name(), length));
}

// The key in the key file, or nothing when there is no file. A file that is there but cannot be
// read (its folder closed to us included) is an error, never taken for a missing one.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return fail(Error::from_code(ec).context("failed to read wallet file"));
    }
    if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<std::string>{};
    if (st.type() == std::filesystem::file_type::symlink) {
        return fail(fmt::format("refusing wallet file {}: it is a symbolic link", file.string()));
    }
    auto content = platform::read_file(file);
    if (!content) return fail(std::move(content.error()).context("failed to read wallet file"));
    if (!text::is_valid_utf8(*content)) {
        return fail(Error("stream did not contain valid UTF-8").context("failed to read wallet file"));
    }
    return std::optional<std::string>(std::string(text::trim(*content)));
}

// The key in the Keychain item with its address, nothing when there is no item, or why there is
// no telling.
Result<std::optional<Wallet>> load_from_keychain(Keychain& keychain) {
    auto stored = keychain.find();
    if (!stored) return fail(keychain_refused(stored.error()));
    if (!*stored) return std::optional<Wallet>{};
    const std::string key(text::trim(text::utf8_lossy(**stored)));
    if (key.size() != 64) return fail(not_a_key(key.size()));
    if (!is_hex(key)) return fail(not_a_hex_key());
    auto address = address_from_private_key(key);
    if (!address) return fail(std::move(address.error()));
    kLog.info("Wallet loaded from Keychain: {}", *address);
    return std::optional<Wallet>(Wallet{key, std::move(*address), Store::Keychain});
}

// The key in the key file with its address, or nothing when there is no file. With the Keychain
// store the key is also added to the Keychain, which has no item (the file being the older place).
Result<std::optional<Wallet>> load_from_file(const std::filesystem::path& file, Store store, Keychain& keychain) {
    auto key = read_key_file(file);
    if (!key) return fail(std::move(key.error()));
    if (!*key) return std::optional<Wallet>{};
    auto address = address_from_private_key(**key);
    if (!address) return fail(std::move(address.error()));
    if (store == Store::File) {
        kLog.info("Wallet loaded from file: {}", *address);
    } else {
        // Added only where there is no item, so the migration replaces nothing.
        (void)keychain.add(**key);
        kLog.info("Wallet loaded from file (migrated to Keychain): {}", *address);
    }
    return std::optional<Wallet>(Wallet{std::move(**key), std::move(*address), store});
}

// The node folder; nothing when there is no home folder, which only the Keychain store can do
// without. A folder that is not safe to use is an error with either store.
Result<std::optional<std::filesystem::path>> node_folder(Store store) {
    if (store == Store::Keychain && !platform::home_dir()) return std::optional<std::filesystem::path>{};
    auto dir = platform::node_dir();
    if (!dir) return fail(std::move(dir.error()));
    return std::optional<std::filesystem::path>(std::move(*dir));
}

// The stored wallet, or nothing when neither the Keychain (with that store) nor the key file has one.
Result<std::optional<Wallet>> load_stored(Store store, Keychain& keychain) {
    if (store == Store::Keychain) {
        auto found = load_from_keychain(keychain);
        if (!found || *found) return found;
    }
    // Without a home folder there is no key file to read (nor one to migrate).
    const auto dir = node_folder(store);
    if (!dir) return fail(std::move(dir.error()));
    if (!*dir) return std::optional<Wallet>{};
    return load_from_file(**dir / "wallet_key", store, keychain);
}

// Held while a new wallet is made: two commands starting at once on a machine without one would
// otherwise each make a key, and the later one would be stored over the earlier one while the
// command holding that one runs with an address whose key is gone. The holder's work is a few
// Keychain calls, each within the tool limit; a holder that takes far longer is reported.
constexpr std::chrono::seconds kCreationLockWait{60};

Result<std::optional<platform::UniqueFd>> lock_for_creation(Store store) {
    const auto found = node_folder(store);
    if (!found) return fail(std::move(found.error()));
    // The Keychain needs no folder: without a home folder it is used unlocked.
    if (!*found) return std::optional<platform::UniqueFd>{};
    const auto& dir = **found;
    const auto path = dir / "wallet.lock";
    if (auto made = platform::create_private_directory(dir); !made)
        return fail(std::move(made.error()).context(fmt::format("failed to create directory {}", dir.string())));
    auto lock = platform::lock_file(path, kCreationLockWait);
    if (!lock) return fail(std::move(lock.error()).context(fmt::format("failed to lock {}", path.string())));
    if (!*lock) {
        return fail(fmt::format(
            "another tolvi-provider command has been creating the wallet for {} seconds (it holds {}); run this "
            "one again once it has finished",
            kCreationLockWait.count(), path.string()));
    }
    return lock;
}

// A new key, stored where none is: in the Keychain, else (or with the file store) in the key
// file. A store that already holds a key keeps it, and that key is the one returned, so that
// whoever stored first wins.
Result<Wallet> create(Store store, Keychain& keychain) {
    auto bytes = random_key_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    Wallet wallet{text::hex_lower(*bytes), {}, store};
    auto address = address_from_private_key(wallet.private_key);
    if (!address) return fail(std::move(address.error()));
    wallet.address = std::move(*address);

    if (store == Store::Keychain) {
        // The add is refused where an item is there already.
        if (keychain.add(wallet.private_key)) {
            kLog.info("New wallet stored in Keychain: {}", wallet.address);
            return wallet;
        }
        // The one stored in the meantime, if any, is the wallet; otherwise the key file, as when the
        // Keychain refuses a key.
        auto found = load_from_keychain(keychain);
        if (found && *found) return std::move(**found);
    }
    const auto file = wallet_file_path();
    if (!file) return fail(std::move(file.error()));
    if (auto made = platform::create_private_directory(file->parent_path()); !made)
        return fail(std::move(made.error()));
    // Created owner-only from the start: the key is never readable by anyone else.
    auto created = platform::create_own_file_atomically(*file, wallet.private_key, 0600);
    if (!created) return fail(std::move(created.error()));
    if (!*created) {
        auto stored = load_from_file(*file, store, keychain);
        if (!stored) return fail(std::move(stored.error()));
        if (*stored) return std::move(**stored);
        return fail(fmt::format("failed to create wallet file {}: something else is in its place", file->string()));
    }
    kLog.info("New wallet saved to file: {}", wallet.address);
    return wallet;
}

}  // namespace

Result<Store> store_from_environment() {
    const char* value = std::getenv(kStoreVariable);
    if (!value || !*value || std::string_view(value) == "keychain") return Store::Keychain;
    if (std::string_view(value) == "file") return Store::File;
    return fail(fmt::format("{} must be \"keychain\" or \"file\" (got \"{}\")", kStoreVariable, value));
}

Keychain& system_keychain() {
    static SystemKeychain keychain;
    return keychain;
}

Result<std::filesystem::path> wallet_file_path() {
    auto dir = platform::node_dir();
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "wallet_key";
}

Result<std::string> address_from_private_key(std::string_view private_key) {
    if (private_key.size() != 64) {
        return fail(fmt::format("invalid private key length: expected 64 hex chars, got {}", private_key.size()));
    }
    if (!is_hex(private_key)) return fail("invalid private key: expected 64 hex chars, got other characters");
    // The digest is computed here rather than by an outside tool, so the key is never handed
    // to a program that something on the search path could replace.
    const std::string digest = security::sha256_hex(private_key);
    return "0x" + digest.substr(digest.size() - 40);
}

bool save_to_keychain(const std::string& private_key) {
    // Added only where there is no item: a key already stored is never replaced.
    return system_keychain().add(private_key);
}

Result<Wallet> Wallet::load_or_create() {
    auto store = store_from_environment();
    if (!store) return fail(std::move(store.error()));
    return load_or_create(*store, system_keychain());
}

Result<Wallet> Wallet::load_or_create(Store store, Keychain& keychain) {
    auto stored = load_stored(store, keychain);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    // None yet: made under the lock, after looking again, since another command may have made
    // one a moment ago.
    auto lock = lock_for_creation(store);
    if (!lock) return fail(std::move(lock.error()));
    stored = load_stored(store, keychain);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    return create(store, keychain);
}

Status Wallet::remove() {
    auto store = store_from_environment();
    if (!store) return fail(std::move(store.error()));
    if (*store == Store::Keychain) system_keychain().remove();
    const auto file = wallet_file_path();
    if (file && platform::exists(*file)) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        if (ec) return fail(Error::from_code(ec));
    }
    return {};
}

}  // namespace tolvi::wallet
