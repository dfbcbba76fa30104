// The wallet against a Keychain of the test's own: every answer the Keychain can give, and the
// file store. Nothing here reaches the system's Keychain, so it runs on a Mac too.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/security.h"
#include "support/temp_dir.h"
#include "wallet/wallet.h"

using namespace tolvi;
using wallet::Store;
using wallet::Wallet;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Answers find as scripted and remembers every call; add succeeds unless told otherwise. With
// `stored_meanwhile`, another command stores that key just before this one's add, which is then
// refused as the Keychain refuses a second item.
class ScriptedKeychain final : public wallet::Keychain {
public:
    std::expected<std::optional<std::string>, platform::KeychainRefusal> answer = std::optional<std::string>{};
    bool accept_add = true;
    std::optional<std::string> stored_meanwhile;
    std::vector<std::string> calls;
    std::optional<std::string> stored;

    std::expected<std::optional<std::string>, platform::KeychainRefusal> find() override {
        calls.push_back("find");
        return answer;
    }
    void remove() override { calls.push_back("remove"); }
    bool add(const std::string& key) override {
        calls.push_back("add");
        if (stored_meanwhile) {
            answer = stored = stored_meanwhile;
            return false;
        }
        if (accept_add) stored = key;
        return accept_add;
    }
};

class WalletStore : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::ScopedEnv home_{"HOME", dir_.path().string()};
    test::ScopedEnv store_{wallet::kStoreVariable, std::nullopt};
    std::filesystem::path key_file() const { return dir_.path() / ".tolvi" / "wallet_key"; }
};

}  // namespace

// Whatever keeps the Keychain from answering ends the load with the status and what to do; the
// key file (here a different key) is not consulted, and nothing is removed, added or written.
TEST_F(WalletStore, KeychainFailuresChangeNothing) {
    const std::vector<platform::KeychainRefusal> refusals = {
        {"OSStatus -25308", "User interaction is not allowed."},                         // locked, or no GUI
        {"OSStatus -25293", "The user name or passphrase you entered is not correct."},  // access refused
        {"OSStatus -128", "The user canceled the operation."},                           // dialog answered No
        {"OSStatus -25291", "No keychain is available. You may need to restart your computer."},
        {"OSStatus -34018", "A required entitlement isn't present."},
        {"security could not be run", ""},
    };
    const std::string other_key(64, 'f');
    test::write(key_file(), other_key);
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.status);
        ScriptedKeychain keychain;
        keychain.answer = std::unexpected(refusal);
        auto w = Wallet::load_or_create(Store::Keychain, keychain);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(),
                  "the Keychain would not give out the wallet key (" + refusal.status +
                      "); nothing was created or replaced. Unlock the login Keychain (log in, or run: security "
                      "unlock-keychain), allow tolvi-provider to use the item \"io.tolvi.provider\" (account "
                      "\"wallet-private-key\") in Keychain Access (a rebuilt binary must be allowed again), or "
                      "inspect that item, then run the command again");
        EXPECT_EQ(w.error().causes(),
                  refusal.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{refusal.text});
        EXPECT_EQ(keychain.calls, std::vector<std::string>{"find"});
        EXPECT_EQ(test::read(key_file()), other_key);
    }
}

// An item that holds no key is the operator's to look at, never replaced by a new key.
TEST_F(WalletStore, AnItemThatIsNotAKeyIsReportedAndKept) {
    const std::pair<std::string, std::size_t> items[] = {{"", 0},
                                                         {kKey.substr(1), 63},
                                                         {kKey + "0", 65},
                                                         {" not a key\n", 9}};
    for (const auto& [value, length] : items) {
        SCOPED_TRACE(value);
        ScriptedKeychain keychain;
        keychain.answer = std::optional<std::string>(value);
        auto w = Wallet::load_or_create(Store::Keychain, keychain);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(),
                  "the Keychain item \"io.tolvi.provider\" (account \"wallet-private-key\") does "
                  "not hold a wallet key (64 characters expected, " +
                      std::to_string(length) +
                      " found); nothing was created or replaced. Inspect the item in Keychain "
                      "Access: tolvi-provider never overwrites it");
        EXPECT_EQ(keychain.calls, std::vector<std::string>{"find"});
        EXPECT_FALSE(std::filesystem::exists(key_file()));
    }
}

// Only "no such item" leads on: to the key file (migrated), else to a new key. A new key is added
// after a second look (under the creation lock), never over an item: nothing is removed.
TEST_F(WalletStore, NoItemMigratesTheFileOrMakesAKey) {
    ScriptedKeychain keychain;
    auto fresh = Wallet::load_or_create(Store::Keychain, keychain);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(keychain.calls, (std::vector<std::string>{"find", "find", "add"}));
    EXPECT_EQ(keychain.stored, fresh->private_key);
    EXPECT_FALSE(std::filesystem::exists(key_file()));

    test::write(key_file(), kKey + "\n");
    ScriptedKeychain empty;
    auto migrated = Wallet::load_or_create(Store::Keychain, empty);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->private_key, kKey);
    EXPECT_EQ(migrated->address, "0x" + security::sha256_hex(kKey).substr(24));
    EXPECT_EQ(empty.stored, kKey);
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"find", "add"}));
    EXPECT_TRUE(std::filesystem::exists(key_file()));
}

// A key another command stored between this one's look and its add is the wallet: the add is
// refused, the item read back, and no key file written.
TEST_F(WalletStore, AKeyStoredInTheMeantimeWins) {
    ScriptedKeychain keychain;
    keychain.stored_meanwhile = kKey;
    auto w = Wallet::load_or_create(Store::Keychain, keychain);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->private_key, kKey);
    EXPECT_EQ(keychain.calls, (std::vector<std::string>{"find", "find", "add", "find"}));
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// A stored key is 64 hex characters, in the Keychain item as in the key file; anything else of
// that length is refused, the item and the file left as they are.
TEST_F(WalletStore, KeysMustBeHex) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::string not_hex(64, 'z');
    const std::string spaced = kKey.substr(0, 31) + " " + kKey.substr(32);
    for (const Store store : {Store::Keychain, Store::File}) {
        for (const std::string& key : {upper, not_hex, spaced}) {
            SCOPED_TRACE((store == Store::File ? "file: " : "Keychain: ") + key);
            ScriptedKeychain keychain;
            std::filesystem::remove(key_file());
            if (store == Store::File) {
                test::write(key_file(), key + "\n");
            } else {
                keychain.answer = std::optional<std::string>(key);
            }
            auto w = Wallet::load_or_create(store, keychain);
            if (key == upper) {
                ASSERT_TRUE(w) << w.error().message();
                EXPECT_EQ(w->private_key, upper);
                EXPECT_EQ(w->address, "0x" + security::sha256_hex(upper).substr(24));
                continue;
            }
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().message(),
                      store == Store::File
                          ? "invalid private key: expected 64 hex chars, got other characters"
                          : "the Keychain item \"io.tolvi.provider\" (account \"wallet-private-key\") does not hold a "
                            "wallet key (64 hex characters expected, other characters found); nothing was created or "
                            "replaced. Inspect the item in Keychain Access: tolvi-provider never overwrites it");
            EXPECT_EQ(keychain.calls,
                      store == Store::File ? std::vector<std::string>{} : std::vector<std::string>{"find"});
            if (store == Store::File) {
                EXPECT_EQ(test::read(key_file()), key + "\n");
            } else {
                EXPECT_FALSE(std::filesystem::exists(key_file()));
            }
        }
    }
}

// A key file whose metadata cannot be read is an error, not a missing file that a new key
// would then stand in for.
TEST_F(WalletStore, AKeyFileThatCannotBeLookedAtIsAnError) {
    std::filesystem::create_directory_symlink(".tolvi", dir_.path() / ".tolvi");  // a loop
    for (const Store store : {Store::Keychain, Store::File}) {
        ScriptedKeychain keychain;
        auto w = Wallet::load_or_create(store, keychain);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), "failed to read wallet file");
        EXPECT_EQ(w.error().causes().size(), 1u);
        EXPECT_EQ(keychain.calls,
                  store == Store::Keychain ? std::vector<std::string>{"find"} : std::vector<std::string>{});
    }
}

// The file store keeps the Keychain out entirely: a new key goes to the owner-only file and is
// found there again; removing the wallet removes the file.
TEST_F(WalletStore, FileStoreNeverAsksTheKeychain) {
    ScriptedKeychain keychain;
    keychain.answer = std::unexpected(platform::KeychainRefusal{"OSStatus -25308", ""});
    auto w = Wallet::load_or_create(Store::File, keychain);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->store, Store::File);
    EXPECT_EQ(test::read(key_file()), w->private_key);
    EXPECT_EQ(test::mode_of(key_file()), 0600u);
    auto again = Wallet::load_or_create(Store::File, keychain);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, w->address);
    EXPECT_TRUE(keychain.calls.empty());

    test::ScopedEnv file_store(wallet::kStoreVariable, "file");
    EXPECT_TRUE(Wallet::remove());
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST(WalletStoreChoice, FromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        std::optional<Store> store;
    } cases[] = {
        {std::nullopt, Store::Keychain}, {"", Store::Keychain},  {"keychain", Store::Keychain},
        {"file", Store::File},           {"File", std::nullopt}, {"fiel", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        test::ScopedEnv env(wallet::kStoreVariable, c.value);
        auto store = wallet::store_from_environment();
        if (c.store) {
            ASSERT_TRUE(store);
            EXPECT_EQ(*store, *c.store);
        } else {
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error().message(),
                      "TOLVI_WALLET_STORE must be \"keychain\" or \"file\" (got \"" + *c.value + "\")");
        }
    }
}
