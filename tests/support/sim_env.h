// The simulated Mac for in-process tests: HOME, TMPDIR and the stand-ins' state folder in a
// temporary directory, sim/bin first on PATH, restored when the fixture ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvi::test {

class SimEnv {
public:
    SimEnv()
        : home_("HOME", (dir_.path() / "home").string()),
          tmpdir_("TMPDIR", (dir_.path() / "tmp").string()),
          sim_("TOLVI_SIM_DIR", (dir_.path() / "sim").string()),
          path_("PATH",
                std::string(TOLVI_SOURCE_DIR) + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(dir_.path() / "tmp");
        std::filesystem::create_directories(sim());
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path sim() const { return dir_.path() / "sim"; }

    void set(const std::string& name, const std::string& content) const { write(sim() / name, content); }
    void unset(const std::string& name) const { std::filesystem::remove(sim() / name); }

    // The stand-in calls so far, one "tool<TAB>arg..." line each; cleared by clear_calls().
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string all = read(sim() / "calls.log");
        std::size_t pos = 0;
        while (pos < all.size()) {
            const auto nl = all.find('\n', pos);
            out.push_back(all.substr(pos, nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }
    void clear_calls() const { std::filesystem::remove(sim() / "calls.log"); }

    // A PATH folder holding only the named stand-ins (others then look missing).
    std::string path_with_only(const std::vector<std::string>& tools) const {
        const auto dir = dir_.path() / "only-bin";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& t : tools) {
            std::filesystem::create_symlink(std::filesystem::path(TOLVI_SOURCE_DIR) / "sim" / "bin" / t, dir / t);
        }
        return dir.string() + ":/usr/bin:/bin";
    }

private:
    TempDir dir_;
    ScopedEnv home_, tmpdir_, sim_, path_;
};

}  // namespace tolvi::test
