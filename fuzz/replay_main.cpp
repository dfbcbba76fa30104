// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file in the given folders (or on the
// given files), in name order, without libFuzzer: the regression tests of the normal build. A
// target reports a fault by aborting (or through a sanitizer), so getting to the end is a pass.
//
//   fuzz_<name>_replay DIR_OR_FILE...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    std::size_t total = 0;
    for (int a = 1; a < argc; ++a) {
        const fs::path arg = argv[a];
        std::vector<fs::path> inputs;
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                // Dot files (.gitkeep) hold a folder in place; they are not inputs.
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
                    inputs.push_back(entry.path());
                }
            }
            if (ec) {
                std::fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
                return 2;
            }
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", arg.c_str());
            return 2;
        }
        std::sort(inputs.begin(), inputs.end());
        for (const auto& path : inputs) {
            std::string bytes;
            if (!read_file(path, bytes)) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 2;
            }
            std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++total;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", total);
    // A seed corpus is never empty: nothing replayed means the folders were the wrong ones.
    return total > 0 ? 0 : 1;
}
