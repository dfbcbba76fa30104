// The configuration loader: provider.toml as the operator (or anyone able to write the file)
// left it, read by config::load, the path serve takes.
//
// Whatever loads has a heartbeat interval the loader allows, is what from_toml reads from the same
// text, and survives a round trip: saved, the file holds exactly to_toml's text, and loading that
// file gives the same configuration back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

using namespace tolvi;
namespace fs = std::filesystem;

// A private folder for the files, made once and removed when the run ends.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string templ = (fs::temp_directory_path() / "tolvi-fuzz-config-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
        dir = templ;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch s;
    return s.dir;
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const fs::path path = scratch() / "provider.toml";
    write(path, text);

    const auto loaded = config::load(path);
    if (!loaded) return 0;
    const auto& c = *loaded;
    FUZZ_CHECK(c.coordinator.heartbeat_interval_secs >= 1 &&
               c.coordinator.heartbeat_interval_secs <= config::kMaxHeartbeatSecs);
    const auto direct = config::from_toml(text);
    FUZZ_CHECK(direct.has_value() && *direct == c);

    const fs::path saved = scratch() / "saved" / "provider.toml";
    FUZZ_CHECK(config::save(saved, c).has_value());
    const auto toml = config::to_toml(c);
    FUZZ_CHECK(toml.has_value() && read(saved) == *toml);
    const auto reloaded = config::load(saved);
    if (!reloaded) std::fprintf(stderr, "saved configuration refused: %s\n", reloaded.error().message().c_str());
    FUZZ_CHECK(reloaded.has_value() && *reloaded == c);
    return 0;
}
