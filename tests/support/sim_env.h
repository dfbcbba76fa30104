// The simulated Mac for in-process tests: its folders as SimMac lays them out, made this process's
// HOME, TMPDIR, stand-in state folder and PATH until the fixture ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/sim_mac.h"
#include "support/temp_dir.h"

namespace tolvi::test {

class SimEnv : public SimMac {
public:
    SimEnv()
        : home_("HOME", home().string()),
          tmpdir_("TMPDIR", tmp().string()),
          sim_("TOLVI_SIM_DIR", sim().string()),
          path_("PATH", stand_ins_first()) {}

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
        const auto dir = root() / "only-bin";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& t : tools) {
            std::filesystem::create_symlink(stand_ins() / t, dir / t);
        }
        return dir.string() + ":/usr/bin:/bin";
    }

private:
    ScopedEnv home_, tmpdir_, sim_, path_;
};

}  // namespace tolvi::test
