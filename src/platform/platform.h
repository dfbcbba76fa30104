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

// The login Keychain's generic-password items. The password never travels in an argument list.
// Finds the stored password (raw bytes as the Keychain gives them), or nothing when the lookup
// cannot run or fails.
std::optional<std::string> keychain_find(const std::string& service, const std::string& account);
// Removes the item; the outcome is not reported.
void keychain_delete(const std::string& service, const std::string& account);
// Adds the item; true when the Keychain accepted it.
bool keychain_add(const std::string& service, const std::string& account, const std::string& password);

}  // namespace tolvi::platform
