/*
 * Checks how the node's key pair is derived, stored and loaded again. Known secrets must give
 * known public keys, and a key file made on first use must be private to its owner and yield the
 * same pair on the next load. Files of the wrong length, symbolic links and parents that cannot be
 * created must give an error and leave what is on disk alone. The file tests work in a temporary
 * directory, so the real key is not touched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/text.h"
#include "crypto/crypto.h"
#include "support/temp_dir.h"

using namespace tolvi;
using crypto::Key32;
using crypto::NodeKeyPair;

namespace {

// Turns each pair of hex digits into one byte, so "77" becomes 0x77. The text must hold at least
// 64 digits; on a shorter one substr or stoi throws.
Key32 from_hex(const std::string& hex) {
    Key32 k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

}  // namespace

TEST(NodeKey, PublicKeyMatchesKnownVectors) {
    // RFC 7748 section 6.1 key pairs, and the all-zero secret (valid after clamping).
    struct Case {
        const char* secret;
        const char* public_b64;
    };
    const Case cases[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q="},
    };
    for (const auto& c : cases) {
        auto pair = NodeKeyPair::from_secret(from_hex(c.secret));
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->public_key_base64(), c.public_b64);
    }
}

TEST(NodeKey, GeneratesOnceWithOwnerOnlyFileThenLoads) {
    test::TempDir dir;
    const auto path = dir.path() / ".tolvi" / "node_key";
    const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen the file
    auto first = NodeKeyPair::load_or_generate(path);
    ::umask(old_umask);
    // The umask belongs to the whole process, so it is restored before this assertion can end the
    // test.
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::filesystem::file_size(path), 32u);
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::mode_of(path.parent_path()), 0700u);  // the folder holding the key is private too
    const auto b64 = first->public_key_base64();
    // 32 bytes make 44 base64 characters: 30 bytes fill 40, and the last two take three more plus
    // one '='.
    EXPECT_EQ(b64.size(), 44u);
    EXPECT_EQ(b64.back(), '=');

    auto second = NodeKeyPair::load_or_generate(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key, first->public_key);
    // The file holds the raw secret bytes, with no encoding or header; the public key is not
    // stored in it.
    EXPECT_EQ(test::read(path), std::string(reinterpret_cast<const char*>(first->secret.data()), 32));
}

TEST(NodeKey, WrongSizeIsReportedNeverReplaced) {
    test::TempDir dir;
    // An empty file counts as a damaged key, not as a missing one, so it is not filled with a new
    // key.
    for (std::size_t size : {0u, 31u, 33u}) {
        const auto path = dir.path() / ("key" + std::to_string(size));
        test::write(path, std::string(size, 'k'));
        auto r = NodeKeyPair::load_or_generate(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "invalid key file " + path.string() + ": expected 32 bytes, got " + std::to_string(size));
        EXPECT_EQ(test::read(path), std::string(size, 'k'));
    }
    test::write(dir.path() / "zero", std::string(32, '\0'));
    EXPECT_TRUE(NodeKeyPair::load_or_generate(dir.path() / "zero"));

    // A parent that cannot be made.
    test::write(dir.path() / "plain", "x");
    // "plain" is a regular file, so no directory can be made beneath it. The error names the
    // directory that failed, not the key file.
    auto blocked = NodeKeyPair::load_or_generate(dir.path() / "plain" / ".tolvi" / "node_key");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "failed to create directory " + (dir.path() / "plain" / ".tolvi").string());
}

// A link planted where the key belongs is neither followed to write a new key (dangling) nor
// read as the node's key (pointing at someone else's).
TEST(NodeKey, ALinkWhereTheKeyBelongsIsRefused) {
    test::TempDir dir;
    const auto dangling = dir.path() / "dangling";
    std::filesystem::create_symlink(dir.path() / "elsewhere", dangling);
    const auto foreign = dir.path() / "foreign";
    // The target has a valid key's length, so the refusal can only come from the link itself.
    test::write(dir.path() / "their_key", std::string(32, 'k'));
    std::filesystem::create_symlink(dir.path() / "their_key", foreign);
    for (const auto& link : {dangling, foreign}) {
        auto r = NodeKeyPair::load_or_generate(link);
        ASSERT_FALSE(r) << link;
        EXPECT_EQ(r.error().message(), "refusing key file " + link.string() + ": it is a symbolic link");
    }
    // Had the dangling link been followed, the new key would have been created at its target.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(NodeKey, DefaultPath) {
    test::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(crypto::default_key_path().value(), std::filesystem::path("/h/.tolvi/node_key"));
}
