#include <fmt/format.h>

#include "commands/commands.h"
#include "wallet/wallet.h"

namespace tolvi::commands {

Status cmd_wallet() {
    fmt::print("Tolvi Provider Wallet\n\n");
    std::fflush(stdout);
    auto wallet = wallet::Wallet::load_or_create();
    if (!wallet) return fail(std::move(wallet.error()));
    fmt::print("Address:  {}\n", wallet->address);
    if (wallet->store == wallet::Store::File) {
        fmt::print("Storage:  file {} ({}=file)\n\n", wallet::wallet_file_path().value_or("").string(),
                   wallet::kStoreVariable);
    } else {
        fmt::print("Storage:  macOS Keychain ({})\n\n", wallet::kKeychainService);
    }
    fmt::print("This wallet receives your inference earnings.\n");
    if (wallet->store == wallet::Store::File) {
        fmt::print("The private key is stored in that file, readable by you alone,\n");
    } else {
        fmt::print("The private key is stored securely in the macOS Keychain\n");
    }
    fmt::print("and never leaves your machine.\n\n");
    fmt::print("To delete: tolvi-provider unenroll (removes wallet + all data)\n");
    return {};
}

}  // namespace tolvi::commands
