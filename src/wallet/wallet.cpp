#include "wallet/wallet.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "security/security.h"

namespace tolvi::wallet {
namespace {

constexpr log::Target kLog{"tolvi_provider::wallet"};

// Exactly 32 bytes from the system's secure random device; nothing else will do.
Result<std::string> random_key_bytes() {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno).context("failed to open /dev/urandom for a new wallet key"));
    std::string bytes(32, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(Error::from_errno(err).context("failed to read 32 random bytes from /dev/urandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::filesystem::path wallet_file_path() {
    return platform::home_dir().value_or(std::filesystem::path(".")) / ".tolvi" / "wallet_key";
}

Result<std::string> address_from_private_key(std::string_view private_key) {
    if (private_key.size() != 64) {
        return fail(fmt::format("invalid private key length: expected 64 hex chars, got {}", private_key.size()));
    }
    // The digest is computed here rather than by an outside tool, so the key is never handed
    // to a program that something on the search path could replace.
    const std::string digest = security::sha256_hex(private_key);
    return "0x" + digest.substr(digest.size() - 40);
}

bool save_to_keychain(const std::string& private_key) {
    platform::keychain_delete(kKeychainService, kKeychainAccount);
    return platform::keychain_add(kKeychainService, kKeychainAccount, private_key);
}

Result<Wallet> Wallet::load_or_create() {
    if (auto stored = platform::keychain_find(kKeychainService, kKeychainAccount)) {
        const std::string key(text::trim(text::utf8_lossy(*stored)));
        if (key.size() == 64) {
            auto address = address_from_private_key(key);
            if (!address) return fail(std::move(address.error()));
            kLog.info("Wallet loaded from Keychain: {}", *address);
            return Wallet{key, std::move(*address)};
        }
    }

    const auto file = wallet_file_path();
    if (std::error_code ec; std::filesystem::is_symlink(file, ec)) {
        return fail(fmt::format("refusing wallet file {}: it is a symbolic link", file.string()));
    }
    if (platform::exists(file)) {
        auto content = platform::read_file(file);
        if (!content) return fail(std::move(content.error()).context("failed to read wallet file"));
        if (!text::is_valid_utf8(*content)) {
            return fail(Error("stream did not contain valid UTF-8").context("failed to read wallet file"));
        }
        const std::string key(text::trim(*content));
        auto address = address_from_private_key(key);
        if (!address) return fail(std::move(address.error()));
        (void)save_to_keychain(key);
        kLog.info("Wallet loaded from file (migrated to Keychain): {}", *address);
        return Wallet{key, std::move(*address)};
    }

    auto bytes = random_key_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    Wallet wallet{text::hex_lower(*bytes), {}};
    auto address = address_from_private_key(wallet.private_key);
    if (!address) return fail(std::move(address.error()));
    wallet.address = std::move(*address);

    if (save_to_keychain(wallet.private_key)) {
        kLog.info("New wallet stored in Keychain: {}", wallet.address);
        return wallet;
    }
    if (auto made = platform::create_private_directory(file.parent_path()); !made) return fail(std::move(made.error()));
    // Created owner-only from the start: the key is never readable by anyone else.
    if (auto written = platform::write_own_file(file, wallet.private_key, 0600); !written) {
        return fail(std::move(written.error()));
    }
    kLog.info("New wallet saved to file: {}", wallet.address);
    return wallet;
}

Status Wallet::remove() {
    platform::keychain_delete(kKeychainService, kKeychainAccount);
    const auto file = wallet_file_path();
    if (platform::exists(file)) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) return fail(Error::from_code(ec));
    }
    return {};
}

}  // namespace tolvi::wallet
