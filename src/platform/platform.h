// The few calls that differ per operating system; one source file per OS implements them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvi::platform {

// Keeps debuggers from attaching to this process. Called once at start.
void deny_debugger_attachment();

// The per-user temporary directory the system reports, when it has one.
std::optional<std::filesystem::path> user_temp_dir();

// Path of the running executable.
std::optional<std::filesystem::path> current_executable();

// Checks the code signature of the program's own bundle; an error message when it fails.
std::optional<std::string> verify_bundle_signature();

}  // namespace tolvi::platform
