// Per-user locations.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace tolvi::platform {

// HOME when set and not empty, else the current user's entry in the account database.
std::optional<std::filesystem::path> home_dir();

// The node folder's name in the home folder.
inline constexpr const char* kNodeDirName = ".tolvi";

// The node's own folder, ~/.tolvi: its keys, its state files and its enclave helper. An error
// when there is no home folder, or when the folder there belongs to another user or others can
// write to it (the error says what to do), the same wherever it is asked for.
Result<std::filesystem::path> node_dir();

// TMPDIR when set, else the per-user temporary directory the system reports (macOS), else "/tmp".
std::filesystem::path temp_dir();

// Whether something exists at `p` (its metadata, following links, can be read).
bool exists(const std::filesystem::path& p);

}  // namespace tolvi::platform
