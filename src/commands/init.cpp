/*
 * Prepares the node's local state: hardware is detected first because a new config is built from
 * it, then the node key is loaded or generated and its public half printed. An existing config is
 * kept, so the command can be repeated. The first step that fails ends it with that error.
 */
#include <fmt/format.h>

#include "commands/commands.h"
#include "config/config.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "hardware/hardware.h"

namespace tolvi::commands {

Status cmd_init() {
    log::main.info("Detecting hardware...");
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));
    fmt::print("{}\n", hardware::render(*hw));
    std::fflush(stdout);

    auto file = config::create_if_missing(*hw);
    if (!file) return fail(std::move(file.error()));
    if (file->written) {
        log::main.info("Config written to {}", file->path.string());
    } else {
        log::main.info("Config already exists at {}", file->path.string());
    }

    auto key_path = crypto::default_key_path();
    if (!key_path) return fail(std::move(key_path.error()));
    auto key = crypto::NodeKeyPair::load_or_generate(*key_path);
    if (!key) return fail(std::move(key.error()));
    log::main.info("Node key loaded from {}", key_path->string());

    fmt::print("Public key: {}\n", key->public_key_base64());
    return {};
}

}  // namespace tolvi::commands
