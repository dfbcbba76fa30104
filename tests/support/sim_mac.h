// The simulated Mac's folders under a temporary root, as Sandbox (out of process) and SimEnv (in
// process) both lay them out: a HOME, a TMPDIR, and the state folder whose switches the sim/bin
// stand-ins read, with the stand-ins first on PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolvi::test {

inline std::filesystem::path source_dir() { return TOLVI_SOURCE_DIR; }
inline std::filesystem::path binary() { return TOLVI_BINARY; }
// The stand-ins for the Mac's own tools.
inline std::filesystem::path stand_ins() { return source_dir() / "sim" / "bin"; }

class SimMac {
public:
    SimMac() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(tmp());
        std::filesystem::create_directories(sim());
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    std::filesystem::path sim() const { return dir_.path() / "sim"; }

    // Stand-in switches: a file in the stand-ins' state folder.
    void set(const std::string& name, const std::string& content) const { write(sim() / name, content); }
    void unset(const std::string& name) const { std::filesystem::remove(sim() / name); }

    // This process's PATH with the stand-ins first.
    static std::string stand_ins_first() {
        const char* path = std::getenv("PATH");
        return stand_ins().string() + ":" + (path ? path : "/usr/bin:/bin");
    }

private:
    TempDir dir_;
};

}  // namespace tolvi::test
