// Builds small HuggingFace hub caches: one repository folder with a snapshot, a config and
// sparse weight files (their length is set, no data is written).
#pragma once

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tolvi::test {

inline void sparse_file(const std::filesystem::path& p, std::uint64_t size) {
    std::filesystem::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // Leave the file short; the test's size assertions will show it.
        }
        ::close(fd);
    }
}

// Adds "models--<id with / as -->/snapshots/<snapshot>/" under `hub` with one weight file of
// `weight_bytes` and, when given, a config.json. Returns the snapshot folder.
inline std::filesystem::path add_model(const std::filesystem::path& hub, const std::string& id,
                                       std::uint64_t weight_bytes, const std::string& config_json = "",
                                       const std::string& snapshot = "0123abcd") {
    std::string dir = "models--";
    for (char c : id) {
        if (c == '/') {
            dir += "--";
        } else {
            dir += c;
        }
    }
    const auto snap = hub / dir / "snapshots" / snapshot;
    std::filesystem::create_directories(snap);
    sparse_file(snap / "model.safetensors", weight_bytes);
    if (!config_json.empty()) write(snap / "config.json", config_json);
    return snap;
}

inline constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace tolvi::test
