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

// Only the tool's "not found" (exit status 44) lets a new key be made. A locked Keychain, a
// refused access, a tool that fails or is missing, or an item that holds no key end the load with
// an error, and the Keychain item and the key file are left as they were.
TEST(Wallet, OnlyAMissingItemLetsANewKeyBeMade) {
    test::SimEnv sim;
    const std::string file_key(64, 'f');
    const struct {
        const char* name;
        std::string content;
        std::string status;  // in the message; empty: the item is there but holds no key
        std::string cause;
    } cases[] = {
        {"security.find.status", "-25308\n", "security exit status: 36", ""},
        {"security.find.status", "-25293\n", "security exit status: 51", ""},
        {"security.find.status", "-128\n", "security exit status: 128", ""},
        {"security.find.fail", "security: the keychain is damaged\n", "security exit status: 1",
         "security: the keychain is damaged"},
        {kItem.c_str(), kKey.substr(1), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.content);
        test::write(sim.home() / ".tolvi" / "wallet_key", file_key);
        sim.set(c.name, c.content);
        sim.clear_calls();
        auto w = Wallet::load_or_create();
        ASSERT_FALSE(w);
        if (c.status.empty()) {
            EXPECT_TRUE(
                w.error().message().starts_with("the Keychain item \"io.tolvi.provider\" (account "
                                                "\"wallet-private-key\") does not hold a wallet key (64 "
                                                "characters expected, 63 found)"))
                << w.error().message();
            EXPECT_EQ(test::read(sim.sim() / kItem), kKey.substr(1));
        } else {
            EXPECT_TRUE(w.error().message().starts_with("the Keychain would not give out the wallet key (" + c.status +
                                                        "); nothing was created or replaced."))
                << w.error().message();
            EXPECT_EQ(w.error().causes(),
                      c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause});
        }
        EXPECT_EQ(sim.calls(),
                  std::vector<std::string>{
                      "security\tfind-generic-password\t-s\tio.tolvi.provider\t-a\twallet-private-key\t-w"});
        EXPECT_EQ(test::read(sim.home() / ".tolvi" / "wallet_key"), file_key);
        sim.unset(c.name);
    }

    // Without the security tool there is no telling whether a wallet exists.
    {
        test::ScopedEnv no_tools("PATH", sim.path_with_only({}));
        auto w = Wallet::load_or_create();
        ASSERT_FALSE(w);
        EXPECT_TRUE(
            w.error().message().starts_with("the Keychain would not give out the wallet key (security could "
                                            "not be run)"))
            << w.error().message();
    }

    // With the item missing the file is loaded and migrated, as before.
    auto w = Wallet::load_or_create();
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->private_key, file_key);
    EXPECT_EQ(test::read(sim.sim() / kItem), file_key);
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

    // Next run: no Keychain item, so the file is loaded and the migration (an add) tried again.
    sim.clear_calls();
    auto again = Wallet::load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, w->address);
    EXPECT_EQ(sim.calls().size(), 2u);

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
