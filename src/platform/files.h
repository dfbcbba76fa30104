// Whole-file reads and writes with operating-system errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvi::platform {

Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file (created with `mode`, subject to the umask) and writes `data`.
Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

}  // namespace tolvi::platform
