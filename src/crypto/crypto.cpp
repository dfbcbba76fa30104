#include "crypto/crypto.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tolvi::crypto {

Result<NodeKeyPair> NodeKeyPair::from_secret(const Key32& secret) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    if (!pkey) return fail("failed to derive X25519 public key");
    NodeKeyPair pair;
    pair.secret = secret;
    // In and out: the buffer's capacity going in, the bytes written coming back, hence the length
    // check below.
    std::size_t len = pair.public_key.size();
    const int ok = EVP_PKEY_get_raw_public_key(pkey, pair.public_key.data(), &len);
    // Freed before the result is examined, so the failure return does not leak it.
    EVP_PKEY_free(pkey);
    if (ok != 1 || len != pair.public_key.size()) return fail("failed to derive X25519 public key");
    return pair;
}

std::string NodeKeyPair::public_key_base64() const {
    return text::base64(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

Result<std::filesystem::path> default_key_path() {
    auto dir = platform::node_dir();
    if (!dir) return fail(std::move(dir.error()));
    return *dir / kNodeKeyFile;
}

Status random_bytes(std::uint8_t* out, std::size_t n) {
    // OpenSSL's generator is seeded from the system's random source on every platform.
    while (n > 0) {
        // RAND_bytes takes an int length, so large requests go in pieces of at most 1 MiB. A
        // request for zero bytes succeeds without drawing any.
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        if (RAND_bytes(out, chunk) != 1) return fail("failed to read from the system random source");
        out += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return {};
}

Result<NodeKeyPair> NodeKeyPair::load_or_generate(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // A link where the key belongs could hand the node someone else's key, or make it write its
    // own elsewhere.
    if (std::error_code ec; std::filesystem::is_symlink(path, ec)) {
        return fail(fmt::format("refusing key file {}: it is a symbolic link", shown));
    }
    if (platform::exists(path)) {
        auto bytes = platform::read_file(path);
        if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("failed to read key from {}", shown)));
        // The file is raw bytes, not text: even a trailing line break makes it 33 bytes and is
        // refused.
        if (bytes->size() != 32) {
            return fail(fmt::format("invalid key file {}: expected 32 bytes, got {}", shown, bytes->size()));
        }
        Key32 secret;
        std::copy(bytes->begin(), bytes->end(), secret.begin());
        return from_secret(secret);
    }

    Key32 secret;
    if (auto st = random_bytes(secret.data(), secret.size()); !st) return fail(std::move(st.error()));
    // Derived before anything touches the disk, so a failure here leaves no key file behind.
    auto pair = from_secret(secret);
    if (!pair) return pair;

    // A bare file name has no parent path, and there is then no directory to create.
    if (path.has_parent_path()) {
        if (auto made = platform::create_private_directory(path.parent_path()); !made) {
            return fail(std::move(made.error())
                            .context(fmt::format("failed to create directory {}", path.parent_path().string())));
        }
    }
    // Created 0600 from the start, so the secret is never readable by others.
    auto written = platform::write_own_file(
        path, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), 0600);
    if (!written) return fail(std::move(written.error()).context(fmt::format("failed to write key to {}", shown)));
    // By now the key is already on disk; if this fails the caller gets an error, although a later
    // call can find and load that file.
    if (::chmod(path.c_str(), 0600) != 0) {
        return fail(Error::from_errno(errno).context(fmt::format("failed to set permissions on {}", shown)));
    }
    return pair;
}

}  // namespace tolvi::crypto
