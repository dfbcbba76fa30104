// Wallet flows against the stand-in Keychain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "security/security.h"
#include "support/sim_env.h"
#include "wallet/wallet.h"

using namespace tolvi;
using wallet::Wallet;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kItem = "keychain/io.tolvi.provider+wallet-private-key";

std::string expected_address(const std::string& key) { return "0x" + security::sha256_hex(key).substr(24); }

}  // namespace

TEST(Wallet, AddressIsTheTailOfTheKeyTextDigest) {
    const auto a = wallet::address_from_private_key(kKey);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 42u);
    EXPECT_EQ(*a, expected_address(kKey));
    EXPECT_EQ(wallet::address_from_private_key(kKey).value(), *a);
    EXPECT_EQ(wallet::address_from_private_key("abc").error().message(),
              "invalid private key length: expected 64 hex chars, got 3");
}

TEST(Wallet, KeychainHitIsTrimmedAndUsed) {
    test::SimEnv sim;
    sim.set(kItem, "  " + kKey + "\n");
    auto w = Wallet::load_or_create();
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->private_key, kKey);
    EXPECT_EQ(w->address, expected_address(kKey));
    EXPECT_EQ(sim.calls(), std::vector<std::string>{
                               "security\tfind-generic-password\t-s\tio.tolvi.provider\t-a\twallet-private-key\t-w"});
}

TEST(Wallet, MalformedKeychainValueIsReplacedByANewKey) {
    test::SimEnv sim;
    sim.set(kItem, kKey.substr(1));  // 63 characters
    auto w = Wallet::load_or_create();
    ASSERT_TRUE(w);
    EXPECT_NE(w->private_key, kKey.substr(1));
    EXPECT_EQ(w->private_key.size(), 64u);
    EXPECT_EQ(w->private_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::read(sim.sim() / kItem), w->private_key);
    // find, then delete and add; the key went over standard input, never as an argument.
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "security\tdelete-generic-password\t-s\tio.tolvi.provider\t-a\twallet-private-key");
    EXPECT_EQ(calls[2], "security\t-i");
    for (const auto& c : calls) EXPECT_EQ(c.find(w->private_key), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(wallet::wallet_file_path()));

    // The next run loads the same wallet from the Keychain.
    auto again = Wallet::load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, w->address);
}

TEST(Wallet, KeyFileIsMigratedAndKept) {
    test::SimEnv sim;
    test::write(sim.home() / ".tolvi" / "wallet_key", kKey + "\n");
    auto w = Wallet::load_or_create();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->address, expected_address(kKey));
    EXPECT_EQ(test::read(sim.sim() / kItem), kKey);
    EXPECT_TRUE(std::filesystem::exists(sim.home() / ".tolvi" / "wallet_key"));

    test::write(sim.home() / ".tolvi" / "wallet_key", "0123456789");
    sim.unset(kItem);
    auto bad = Wallet::load_or_create();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid private key length: expected 64 hex chars, got 10");
}

TEST(Wallet, RefusedKeychainFallsBackToOwnerOnlyFile) {
    test::SimEnv sim;
    sim.set("security.add.fail", "refused\n");
    auto w = Wallet::load_or_create();
    ASSERT_TRUE(w);
    const auto file = sim.home() / ".tolvi" / "wallet_key";
    EXPECT_EQ(test::read(file), w->private_key);
    EXPECT_EQ(test::mode_of(file), 0600u);

    // Next run: no Keychain item, so the file is loaded and the migration tried again.
    sim.clear_calls();
    auto again = Wallet::load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, w->address);
    EXPECT_EQ(sim.calls().size(), 3u);

    // Removing clears both places; the next wallet is a new one.
    sim.unset("security.add.fail");
    EXPECT_TRUE(Wallet::remove());
    EXPECT_FALSE(std::filesystem::exists(file));
    auto fresh = Wallet::load_or_create();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->address, w->address);
}

TEST(Wallet, UnreadableKeyFileFails) {
    test::SimEnv sim;
    std::filesystem::create_directories(sim.home() / ".tolvi" / "wallet_key");  // a directory, not a file
    auto w = Wallet::load_or_create();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "failed to read wallet file");
    EXPECT_EQ(w.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

// A dangling link planted at the key file's place is not followed to write a new key there.
TEST(Wallet, ALinkAtTheKeyFileIsRefused) {
    test::SimEnv sim;
    sim.set("security.add.fail", "refused\n");
    std::filesystem::create_directories(sim.home() / ".tolvi");
    const auto file = sim.home() / ".tolvi" / "wallet_key";
    std::filesystem::create_symlink(sim.root() / "elsewhere", file);
    auto w = Wallet::load_or_create();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "refusing wallet file " + file.string() + ": it is a symbolic link");
    EXPECT_FALSE(std::filesystem::exists(sim.root() / "elsewhere"));
}
