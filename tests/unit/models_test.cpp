/*
 * Builds small Hugging Face hub caches in temporary folders and checks what the model scan makes
 * of them: which folders become models, under what id, with what size, type, parameter count and
 * quantization, and in what order. Helpers create repositories, sparse weight files and fixed
 * folder times, while LogCapture and events turn the debug log into comparable lines. Most tests
 * call scan_models_in_dir with an explicit folder and memory limit. Later ones go through
 * scan_models and hub_cache_dir, which depend on environment variables, or through
 * complete_snapshot, which wants a snapshot a server could load. The last ones check the JSON and
 * one-line text forms.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "models/models.h"
#include "support/temp_dir.h"

using namespace tolvi;
using namespace tolvi::models;
namespace fs = std::filesystem;

namespace {

// Sizes are in binary gigabytes, the unit in which the scan states its memory estimate: 4 × kGiB
// bytes is estimated at 4.8.
constexpr std::uint64_t kGiB = 1ull << 30;

// Creates models--<dir>/snapshots/<rev> under the cache and returns the snapshot folder.
fs::path add_repo(const fs::path& cache, const std::string& dir, const std::string& rev = "rev1") {
    const auto snapshot = cache / dir / "snapshots" / rev;
    fs::create_directories(snapshot);
    return snapshot;
}

// Sparse, so a multi-gigabyte weight file costs nothing on disk.
void weights(const fs::path& p, std::uint64_t size) {
    // The file has to exist before resize_file can stretch it. Callers also pass paths whose
    // folders are not there yet and rely on this write to make them.
    test::write(p, "");
    fs::resize_file(p, size);
}

void set_mtime(const fs::path& p, time_t secs) {
    // The first entry is the access time and the second the modification time. With
    // AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own, so a test that
    // needs both must set both.
    const timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Entry names in the order the OS lists them, which is the order discovery sees.
std::vector<std::string> listed(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // If the folder cannot be opened the loop does not run and the result is empty. Callers that
    // take front() must therefore pass a folder they have just filled.
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d) ::closedir(d);
    return names;
}

std::vector<std::string> ids(const std::vector<ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

// Debug logging to a captured stdout, without colour escapes.
class LogCapture {
public:
    // Members are built before this body runs, so NO_COLOR is already set when logging is set up.
    // Output is captured from here until finish() or the destructor.
    LogCapture() {
        log::setup_logging(true);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        // Ends the capture when a test leaves early without calling finish(). Otherwise stdout
        // would stay redirected and the next capture would fail, as GoogleTest allows one stdout
        // capture at a time.
        if (!done_) testing::internal::GetCapturedStdout();
    }
    std::string finish() {
        // Set first so that the destructor does not try to collect the same capture a second time.
        done_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    test::ScopedEnv no_colour_{"NO_COLOR", "1"};
    bool done_ = false;
};

// The lines of a capture, with timestamps and padding cut off: "LEVEL target: message".
std::vector<std::string> events(const std::string& captured) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < captured.size()) {
        auto end = captured.find('\n', start);
        // The last line may lack a line break; it then runs to the end of the text.
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        // The search starts at the first space, which ends the timestamp, and skips the padding to
        // reach the level. A line without a space has nothing to cut, gives npos and is kept
        // whole.
        const auto level = line.find_first_not_of(' ', line.find(' '));
        out.push_back(level == std::string::npos ? line : line.substr(level));
        start = end + 1;
    }
    return out;
}

// Root can read files and folders whatever their permission bits say, so tests that take
// permissions away prove nothing when run as root.
bool running_as_root() { return ::geteuid() == 0; }

}  // namespace

TEST(Models, IdsComeFromRepositoryFolderNames) {
    test::TempDir cache;
    struct Case {
        std::string dir;
        std::string id;
    };
    // After the models-- prefix, pairs of dashes become slashes from left to right: a---mlx gives
    // a/-mlx, and a----mlx gives a//mlx. Two invalid bytes give two replacement characters. Every
    // name contains mlx, which lets a lone weights.npz be enough for the folder to be recognised.
    const std::vector<Case> cases = {
        {"models--mlx-community--Qwen3-8B-4bit", "mlx-community/Qwen3-8B-4bit"},
        {"models--owner--repo-name-mlx", "owner/repo-name-mlx"},
        {"models--a---mlx", "a/-mlx"},
        {"models--a----mlx", "a//mlx"},
        {"models--mlx", "mlx"},
        {"models--mlx--\xff\xfe", "mlx/\xef\xbf\xbd\xef\xbf\xbd"},
    };
    // Distinct sizes make the expected order independent of the listing order.
    for (std::size_t i = 0; i < cases.size(); ++i)
        weights(add_repo(cache.path(), cases[i].dir) / "weights.npz", 1000 * (i + 1));
    // Everything else in a hub cache is ignored, even when it would look like a model.
    weights(add_repo(cache.path(), "datasets--mlx--data") / "weights.npz", 10);
    // The prefix is matched with its exact case and both dashes, so this folder and the next are
    // ignored although their names contain mlx.
    weights(add_repo(cache.path(), "Models--mlx--upper") / "weights.npz", 10);
    weights(add_repo(cache.path(), "models-mlx--one-dash") / "weights.npz", 10);
    // The cache is not searched in depth: a repository name below .locks does not count. Nor does
    // a plain file with a repository name, as made two lines down.
    fs::create_directories(cache.path() / ".locks" / "models--mlx--locked");
    test::write(cache.path() / "version.txt", "1");
    test::write(cache.path() / "models--mlx--a-file", "not a folder");

    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.id);
    // The sizes rise from 1000 to 6000 bytes in table order, and the scan sorts by estimated
    // memory, so the ids come back in the order of the table.
    EXPECT_EQ(ids(scan_models_in_dir(cache.path(), 64)), expected);
}

TEST(Models, CacheWithoutModelRepositoriesIsEmpty) {
    test::TempDir cache;
    weights(add_repo(cache.path(), "datasets--mlx-community--set") / "weights.npz", 100);
    fs::create_directories(cache.path() / ".locks" / "datasets--mlx-community--set");
    test::write(cache.path() / "version.txt", "1");
    EXPECT_TRUE(scan_models_in_dir(cache.path(), 64).empty());
    test::TempDir empty;
    EXPECT_TRUE(scan_models_in_dir(empty.path(), 64).empty());
}

TEST(Models, NewestSnapshotFolderIsUsed) {
    test::TempDir cache;
    const auto snapshots = cache.path() / "models--org--mlx-model" / "snapshots";
    weights(add_repo(cache.path(), "models--org--mlx-model", "old") / "weights.npz", 100);
    weights(add_repo(cache.path(), "models--org--mlx-model", "new") / "weights.npz", 200);
    // Files are never snapshots, however new.
    test::write(snapshots / "newest-file", "x");
    // The times are set after all files are written, because creating an entry in a folder changes
    // that folder's modification time. The sizes tell the snapshots apart: 100 means old and 200
    // means new.
    set_mtime(snapshots / "old", 1'000'000'000);
    set_mtime(snapshots / "new", 1'500'000'000);
    set_mtime(snapshots / "newest-file", 1'900'000'000);
    auto found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size_bytes, 200u);

    // Only the time changes here, which moves old ahead of new. The choice therefore rests on
    // modification time and not on the folder's name.
    set_mtime(snapshots / "old", 1'600'000'000);
    found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size_bytes, 100u);

    // A link to a folder is a folder.
    weights(cache.path() / "elsewhere" / "weights.npz", 300);
    fs::create_directory_symlink(cache.path() / "elsewhere", snapshots / "linked");
    // The target and the link both get the newest folder time, so the result does not depend on
    // which of the two is read. The plain file is later still, at 1.9 billion, and remains
    // ignored.
    set_mtime(cache.path() / "elsewhere", 1'700'000'000);
    set_mtime(snapshots / "linked", 1'700'000'000);
    found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size_bytes, 300u);
}

TEST(Models, EqualSnapshotTimesKeepTheFirstListed) {
    test::TempDir cache;
    const auto snapshots = cache.path() / "models--org--mlx-model" / "snapshots";
    const std::vector<std::string> revs = {"aaaa", "bbbb", "cccc", "dddd"};
    for (std::size_t i = 0; i < revs.size(); ++i) {
        weights(add_repo(cache.path(), "models--org--mlx-model", revs[i]) / "weights.npz", 100 * (i + 1));
    }
    for (const auto& r : revs) set_mtime(snapshots / r, 1'000'000'000);
    // The order in which the OS lists a folder need not follow the names, so the test asks for it
    // instead of assuming aaaa comes first.
    const auto first = listed(snapshots).front();
    // The position in revs leads back to the size written above: if cccc is listed first the index
    // is 2 and the expected size 300.
    const auto index = std::find(revs.begin(), revs.end(), first) - revs.begin();
    const auto found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size_bytes, 100u * (index + 1)) << "first listed: " << first;
}

TEST(Models, RepositoriesWithoutUsableSnapshotAreSkipped) {
    test::TempDir cache;
    // The four repositories up to the dangling link all have mlx in their names, so it is the lack
    // of a real snapshot folder that rules them out and not recognition.
    fs::create_directories(cache.path() / "models--org--mlx-no-snapshots" / "blobs");
    test::write(cache.path() / "models--org--mlx-files-only" / "snapshots" / "weights.npz", "x");
    test::write(cache.path() / "models--org--mlx-snapshots-is-file" / "snapshots", "x");
    fs::create_directories(cache.path() / "models--org--mlx-dangling" / "snapshots");
    fs::create_directory_symlink(cache.path() / "missing",
                                 cache.path() / "models--org--mlx-dangling" / "snapshots" / "rev");
    weights(add_repo(cache.path(), "models--org--mlx-good") / "weights.npz", 10);
    LogCapture capture;
    EXPECT_EQ(ids(scan_models_in_dir(cache.path(), 64)), std::vector<std::string>{"org/mlx-good"});
    // Nothing is logged even at debug level, since a half-made repository is an ordinary thing to
    // find in a cache.
    EXPECT_EQ(capture.finish(), "");
}

TEST(Models, MlxRecognition) {
    struct Case {
        std::string dir;
        std::vector<std::string> files;
        bool accepted;
    };
    // There are three ways in. A name containing mlx in any case accepts even pytorch_model.bin.
    // Any other name needs config.json together with model.safetensors, weights.npz or a shard
    // index. A name with quantized, 4bit or 8bit does without config.json. A shard without its
    // index is not enough, as the fifth row shows.
    const std::vector<Case> cases = {
        {"models--Org--Some-MLX-Model", {"pytorch_model.bin"}, true},
        {"models--org--plain", {"model.safetensors", "config.json"}, true},
        {"models--org--plain", {"weights.npz", "config.json"}, true},
        {"models--org--plain",
         {"model-00001-of-00002.safetensors", "model.safetensors.index.json", "config.json"},
         true},
        {"models--org--plain", {"config.json", "pytorch_model.bin", "model-00001-of-00002.safetensors"}, false},
        {"models--org--plain", {"model.safetensors"}, false},
        {"models--org--plain-Quantized", {"model.safetensors"}, true},
        {"models--org--plain-4BIT", {"weights.npz"}, true},
        {"models--org--plain-8bit", {"model-00001-of-00002.safetensors", "model.safetensors.index.json"}, true},
        // Quantization tokens other than these do not make a repository MLX.
        {"models--org--plain-int4", {"model.safetensors"}, false},
        {"models--org--plain-q4", {"model.safetensors"}, false},
    };
    for (const auto& c : cases) {
        test::TempDir cache;
        const auto snapshot = add_repo(cache.path(), c.dir);
        // The weight files get some bytes because a repository whose weights add up to zero is
        // skipped, and that would hide whether recognition accepted it.
        for (const auto& f : c.files) test::write(snapshot / f, f.ends_with(".json") ? "{}" : "weights");
        EXPECT_EQ(scan_models_in_dir(cache.path(), 64).size(), c.accepted ? 1u : 0u) << c.dir << " " << c.files.front();
    }
}

TEST(Models, RecognitionFollowsLinks) {
    test::TempDir cache;
    const auto blobs = cache.path() / "models--org--linked" / "blobs";
    test::write(blobs / "b1", "weights");
    test::write(blobs / "b2", "{}");
    const auto snapshot = add_repo(cache.path(), "models--org--linked");
    // This is the usual layout of a hub cache, with the contents in blobs and links to them in the
    // snapshot. Both recognition and size must look through the links.
    fs::create_symlink(blobs / "b1", snapshot / "model.safetensors");
    fs::create_symlink(blobs / "b2", snapshot / "config.json");

    // A dangling link is not a file, so the only weight file here does not exist.
    const auto dangling = add_repo(cache.path(), "models--org--dangling");
    fs::create_symlink(blobs / "gone", dangling / "model.safetensors");
    test::write(dangling / "config.json", "{}");
    // This file has bytes but not one of the names that recognition accepts, so the repository is
    // turned away for its dangling model.safetensors and not for being empty.
    test::write(dangling / "other.safetensors", "weights");

    EXPECT_EQ(ids(scan_models_in_dir(cache.path(), 64)), std::vector<std::string>{"org/linked"});
}

TEST(Models, ConfigGivesTypeAndParameterCount) {
    // The estimate is 12 × hidden² × layers, cut down to whole millions, plus vocabulary × hidden.
    // With no usable vocab_size the vocabulary is taken as 32000, so this comes to 6,442,000,000 +
    // 131,072,000 = 6,573,072,000.
    const std::uint64_t estimate_7b = 6'442'000'000ull + 32000ull * 4096;  // 12*4096*4096*32 = 6,442,450,944
    struct Case {
        std::optional<std::string> config;  // nullopt: no config.json at all
        std::optional<std::string> model_type;
        std::optional<std::uint64_t> parameters;
    };
    // A num_parameters that is a non-negative integer is used as it stands, even 0 or the largest
    // 64-bit value. A float, negative number or string is ignored and the estimate takes over, if
    // hidden_size and num_hidden_layers are both non-negative integers. For 2560, 36 and 151936
    // that gives 2,831,000,000 + 388,956,160. Text that is not valid JSON, or holds invalid UTF-8,
    // loses the model type as well.
    const std::vector<Case> cases = {
        {R"({"model_type":"qwen3","num_parameters":8000000000,"hidden_size":4096,"num_hidden_layers":32})", "qwen3",
         8'000'000'000ull},
        {R"({"model_type":"llama","num_parameters":7.0,"hidden_size":4096,"num_hidden_layers":32})", "llama",
         estimate_7b},
        {R"({"num_parameters":-5,"hidden_size":4096,"num_hidden_layers":32,"vocab_size":null})", {}, estimate_7b},
        {R"({"num_parameters":"7000","hidden_size":4096,"num_hidden_layers":32,"vocab_size":1.5})", {}, estimate_7b},
        {R"({"hidden_size":2560,"num_hidden_layers":36,"vocab_size":151936})", {}, 2'831'000'000ull + 151936ull * 2560},
        {R"({"num_parameters":0})", {}, 0},
        {R"({"num_parameters":18446744073709551615})", {}, 18446744073709551615ull},
        // Too large for u64, so read as a float and ignored.
        {R"({"num_parameters":18446744073709551616})", {}, std::nullopt},
        // 12*h*h wraps to 0 for h = 2^32; the arithmetic is modulo 2^64, never undefined.
        {R"({"hidden_size":4294967296,"num_hidden_layers":1})", {}, 32000ull * 4294967296ull},
        {R"({"hidden_size":4096.0,"num_hidden_layers":32})", {}, std::nullopt},
        {R"({"hidden_size":4096,"num_hidden_layers":-32})", {}, std::nullopt},
        {R"({"hidden_size":4096})", {}, std::nullopt},
        {R"({"model_type":7,"architectures":["X"]})", {}, std::nullopt},
        {R"({"model_type":"qwen3", "num_parameters": 1,})", {}, std::nullopt},
        {R"(["model_type","qwen3"])", {}, std::nullopt},
        {"{\"model_type\":\"q\xff\"}", {}, std::nullopt},
        {"", {}, std::nullopt},
        {std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir cache;
        const auto snapshot = add_repo(cache.path(), "models--org--mlx-model");
        // The mlx in the folder name and this file are enough for recognition, so a missing or
        // broken config.json costs the model its details but not its place in the list.
        weights(snapshot / "weights.npz", 10);
        if (c.config) test::write(snapshot / "config.json", *c.config);
        const auto found = scan_models_in_dir(cache.path(), 64);
        ASSERT_EQ(found.size(), 1u) << c.config.value_or("<none>");
        EXPECT_EQ(found[0].model_type, c.model_type) << c.config.value_or("<none>");
        EXPECT_EQ(found[0].parameters, c.parameters) << c.config.value_or("<none>");
    }
}

TEST(Models, QuantizationLabel) {
    struct Case {
        std::string dir;
        std::optional<std::string> quantize_config;
        std::optional<std::string> label;
    };
    // Names are matched without regard to case, and one that carries two tokens still gets a
    // single label: int4-8bit gives 4bit. Since bf16 contains f16, it has to be told apart from
    // it, or it would be labelled fp16. When the name says nothing, bits must be a non-negative
    // integer in valid JSON, and the label is built from it: 6 gives 6bit.
    const std::vector<Case> cases = {
        {"models--org--mlx-int4-8bit", {}, "4bit"},
        {"models--org--MLX-Q4_K_M", {}, "4bit"},
        {"models--org--mlx-q8-3bit", {}, "8bit"},
        {"models--org--mlx-INT8", {}, "8bit"},
        {"models--org--mlx-q3-bf16", {}, "3bit"},
        {"models--org--mlx-bf16", {}, "bf16"},
        {"models--org--mlx-fp16", {}, "fp16"},
        {"models--org--mlx-F16", {}, "fp16"},
        // The name wins over quantize_config.json.
        {"models--org--mlx-8bit", R"({"bits":4})", "8bit"},
        {"models--org--mlx", R"({"bits":4})", "4bit"},
        {"models--org--mlx", R"({"bits":6,"group_size":64})", "6bit"},
        {"models--org--mlx", R"({"bits":"4"})", std::nullopt},
        {"models--org--mlx", R"({"bits":4.0})", std::nullopt},
        {"models--org--mlx", R"({"bits":-4})", std::nullopt},
        {"models--org--mlx", R"({"bits":4)", std::nullopt},
        {"models--org--mlx", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir cache;
        const auto snapshot = add_repo(cache.path(), c.dir);
        weights(snapshot / "weights.npz", 10);
        if (c.quantize_config) test::write(snapshot / "quantize_config.json", *c.quantize_config);
        const auto found = scan_models_in_dir(cache.path(), 64);
        ASSERT_EQ(found.size(), 1u) << c.dir;
        EXPECT_EQ(found[0].quantization, c.label) << c.dir << " " << c.quantize_config.value_or("<none>");
    }

    // The model's own config.json does not describe quantization for this purpose.
    test::TempDir cache;
    const auto snapshot = add_repo(cache.path(), "models--org--mlx");
    weights(snapshot / "weights.npz", 10);
    // The bits are given both nested and at the top level, so the check covers either place in
    // config.json.
    test::write(snapshot / "config.json", R"({"quantization":{"bits":4,"group_size":64},"bits":4})");
    const auto found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].quantization, std::nullopt);
}

TEST(Models, SizeCountsWeightFilesAndLinkTargetsOnly) {
    test::TempDir cache;
    const auto repo = cache.path() / "models--org--mlx-model";
    test::write(repo / "blobs" / "shard1", std::string(1000, 'a'));
    test::write(repo / "blobs" / "shard2", std::string(2000, 'b'));
    test::write(repo / "blobs" / "config", std::string(7000, '{'));
    const auto snapshot = add_repo(cache.path(), "models--org--mlx-model");
    fs::create_symlink(repo / "blobs" / "shard1", snapshot / "model-00001-of-00002.safetensors");
    // A relative link is resolved from the folder that holds it: two steps up from snapshots/rev1
    // is the repository, where blobs lies.
    fs::create_symlink("../../blobs/shard2", snapshot / "model-00002-of-00002.safetensors");
    // A dangling link adds nothing to the size and does not spoil the rest of the sum.
    fs::create_symlink(repo / "blobs" / "missing", snapshot / "model-00003-of-00003.safetensors");
    fs::create_symlink(repo / "blobs" / "config", snapshot / "config.json");
    weights(snapshot / "weights.npz", 300);
    weights(snapshot / "extra.bin", 40);
    weights(snapshot / "\xff\xfe.bin", 2);
    weights(snapshot / "tokenizer.json", 5000);
    // The end of the name decides. This one contains .safetensors but ends in .json, and the .bak
    // file below ends in neither a weight extension nor a counted one.
    weights(snapshot / "model.safetensors.index.json", 800);
    weights(snapshot / "README.md", 900);
    weights(snapshot / "model.safetensors.bak", 900);
    weights(snapshot / "nested" / "deeper.safetensors", 100000);  // the listing is not recursive
    // A folder is not counted even when its name ends like a weight file.
    fs::create_directories(snapshot / "folder.bin");

    const auto found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    // The sum is shard1, shard2, weights.npz, extra.bin and the file whose name is not valid
    // UTF-8: 1000 + 2000 + 300 + 40 + 2 = 3342.
    EXPECT_EQ(found[0].size_bytes, 1000u + 2000 + 300 + 40 + 2);
}

TEST(Models, SizeIsReadFromMetadataNotContents) {
    if (running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
    test::TempDir cache;
    const auto snapshot = add_repo(cache.path(), "models--org--mlx-model");
    weights(snapshot / "weights.npz", 4 * kGiB);
    // Reading a file's size needs access to its folder but not to the file itself, so the size is
    // still known after this. Opening the weights would fail here.
    fs::permissions(snapshot / "weights.npz", fs::perms::none);
    const auto found = scan_models_in_dir(cache.path(), 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size_bytes, 4 * kGiB);
}

TEST(Models, RepositoryWithoutWeightsIsSkipped) {
    test::TempDir cache;
    // Recognised by name and by model.safetensors.index.json + config.json, yet nothing to load.
    const auto a = add_repo(cache.path(), "models--org--mlx-empty");
    test::write(a / "config.json", R"({"model_type":"llama"})");
    test::write(a / "tokenizer.json", "{}");
    const auto b = add_repo(cache.path(), "models--org--index-only");
    test::write(b / "model.safetensors.index.json", "{}");
    test::write(b / "config.json", "{}");
    const auto c = add_repo(cache.path(), "models--org--mlx-zero");
    // A weight file that exists but has no bytes counts the same as no weight file.
    test::write(c / "weights.npz", "");
    EXPECT_TRUE(scan_models_in_dir(cache.path(), 64).empty());
}

TEST(Models, MemoryFitFilter) {
    struct Case {
        std::uint64_t size;
        std::uint64_t available_gb;
        bool kept;
        double estimate;
    };
    // The estimate is the size in GiB times 1.2, and a model is kept when that is no more than the
    // available memory. 4 GiB needs 4.8, so it fails at 4 and fits at 5. Even one byte needs more
    // than 0, so nothing fits in no memory.
    const std::vector<Case> cases = {
        {4 * kGiB, 4, false, 4.8}, {4 * kGiB, 5, true, 4.8},
        {5 * kGiB, 6, true, 6.0},  // estimate equal to the available memory still fits
        {5 * kGiB, 5, false, 6.0}, {1, 0, false, 1.2 / kGiB},
    };
    for (const auto& c : cases) {
        test::TempDir cache;
        weights(add_repo(cache.path(), "models--org--mlx-model") / "model.safetensors", c.size);
        const auto found = scan_models_in_dir(cache.path(), c.available_gb);
        ASSERT_EQ(found.size(), c.kept ? 1u : 0u) << c.size << " in " << c.available_gb;
        if (c.kept) {
            EXPECT_EQ(found[0].size_bytes, c.size);
            // An exact comparison of doubles works here: 4 GiB differs from 1 by a power of two,
            // which changes the exponent and not the digits of 1.2, and 5 × 1.2 rounds to exactly
            // 6.
            EXPECT_EQ(found[0].estimated_memory_gb, c.estimate);
        }
    }
}

TEST(Models, SkippedModelIsLoggedAtDebug) {
    test::TempDir cache;
    weights(add_repo(cache.path(), "models--org--mlx-big") / "model.safetensors", 4 * kGiB);
    weights(add_repo(cache.path(), "models--org--mlx-small") / "model.safetensors", kGiB);
    LogCapture capture;
    EXPECT_EQ(ids(scan_models_in_dir(cache.path(), 4)), std::vector<std::string>{"org/mlx-small"});
    // Only the model that was left out is logged. The message gives the estimate with one decimal
    // and the limit as a whole number.
    EXPECT_EQ(events(capture.finish()),
              std::vector<std::string>{
                  "DEBUG tolvi_provider::models: Skipping org/mlx-big — needs 4.8 GB but only 4 GB available"});

    // The first capture was ended by finish() above, which has to happen before another one may
    // start.
    LogCapture none_fit;
    EXPECT_TRUE(scan_models_in_dir(cache.path(), 0).empty());
    auto lines = events(none_fit.finish());
    // The skip messages follow the order in which the cache folder is listed, which the OS
    // decides, so they are sorted before the comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "DEBUG tolvi_provider::models: Skipping org/mlx-big — needs 4.8 GB but only 0 GB available",
                  "DEBUG tolvi_provider::models: Skipping org/mlx-small — needs 1.2 GB but only 0 GB available"}));
}

TEST(Models, SortedByEstimateStably) {
    test::TempDir cache;
    struct Repo {
        std::string name;
        std::uint64_t size;
    };
    // The three repositories of 2 GiB tie, and the others have sizes of their own, so both the
    // sorting and the handling of ties are put to the test.
    const std::vector<Repo> repos = {
        {"a-mlx-large", 3 * kGiB}, {"b-mlx-tiny", 10},       {"c-mlx-mid", kGiB},
        {"d-mlx-same", 2 * kGiB},  {"e-mlx-same", 2 * kGiB}, {"f-mlx-same", 2 * kGiB},
    };
    for (const auto& r : repos) weights(add_repo(cache.path(), "models--org--" + r.name) / "weights.npz", r.size);

    // Ties keep the order the cache folder is listed in.
    std::vector<Repo> expected;
    for (const auto& name : listed(cache.path())) {
        // The cache holds nothing but the folders made from repos, so the search finds a match for
        // every listed name and its result can be dereferenced.
        expected.push_back(
            *std::find_if(repos.begin(), repos.end(), [&](const Repo& r) { return "models--org--" + r.name == name; }));
    }
    // Sorting by size gives the same order as sorting by estimate, since the estimate is the size
    // times a constant. The sort must be stable, or the order of the ties taken from the listing
    // would be lost.
    std::stable_sort(expected.begin(), expected.end(), [](const Repo& x, const Repo& y) { return x.size < y.size; });
    std::vector<std::string> expected_ids;
    for (const auto& r : expected) expected_ids.push_back("org/" + r.name);
    // These two checks guard the expected list itself: the 10-byte model has to come first and the
    // 3 GiB one last, however the folder was listed.
    ASSERT_EQ(expected_ids.front(), "org/b-mlx-tiny");
    ASSERT_EQ(expected_ids.back(), "org/a-mlx-large");

    EXPECT_EQ(ids(scan_models_in_dir(cache.path(), 64)), expected_ids);
}

TEST(Models, UnreadableFoldersBelowTheCacheAreSkippedSilently) {
    if (running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
    test::TempDir cache;
    weights(add_repo(cache.path(), "models--org--mlx-good") / "weights.npz", 10);
    weights(add_repo(cache.path(), "models--org--mlx-locked-snapshots") / "weights.npz", 10);
    const auto locked = add_repo(cache.path(), "models--org--mlx-locked-snapshot");
    weights(locked / "weights.npz", 10);
    const auto config_locked = add_repo(cache.path(), "models--org--mlx-locked-config");
    weights(config_locked / "weights.npz", 10);
    test::write(config_locked / "config.json", R"({"model_type":"llama"})");

    // Permissions are taken away after everything is written, since nothing could be created in
    // these folders afterwards. The three cases are a snapshots folder that cannot be listed, a
    // snapshot that cannot be listed, and a config.json that cannot be read.
    fs::permissions(cache.path() / "models--org--mlx-locked-snapshots" / "snapshots", fs::perms::none);
    fs::permissions(locked, fs::perms::none);
    fs::permissions(config_locked / "config.json", fs::perms::none);

    LogCapture capture;
    const auto found = scan_models_in_dir(cache.path(), 64);
    const std::string log = capture.finish();
    // Access is given back before the checks, so that the temporary folder can be deleted. The
    // locked config.json needs no such step, because deleting a file depends on the permissions of
    // its folder.
    fs::permissions(cache.path() / "models--org--mlx-locked-snapshots" / "snapshots", fs::perms::owner_all);
    fs::permissions(locked, fs::perms::owner_all);

    auto got = ids(found);
    // Both models found are 10 bytes, so they tie and come back in listing order. Sorting the ids
    // makes the comparison independent of it.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"org/mlx-good", "org/mlx-locked-config"}));
    // The locked config.json says llama, but since it cannot be read the model is listed without a
    // type.
    for (const auto& m : found) EXPECT_EQ(m.model_type, std::nullopt) << m.id;
    EXPECT_EQ(log, "");
}

TEST(Models, UnreadableCacheFolderWarns) {
    test::TempDir dir;
    test::write(dir.path() / "hub", "a file, not a folder");
    {
        LogCapture capture;
        EXPECT_TRUE(scan_models_in_dir(dir.path() / "hub", 64).empty());
        // A cache path that exists but cannot be listed is worth a warning with the system's
        // reason. A cache that does not exist gets a debug line, as the tests of scan_models show.
        EXPECT_EQ(events(capture.finish()),
                  std::vector<std::string>{"WARN tolvi_provider::models: Failed to read cache directory " +
                                           (dir.path() / "hub").string() + ": Not a directory (os error 20)"});
    }
    if (running_as_root()) return;  // root lists any folder
    fs::create_directories(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    LogCapture capture;
    EXPECT_TRUE(scan_models_in_dir(dir.path() / "locked", 64).empty());
    EXPECT_EQ(events(capture.finish()),
              std::vector<std::string>{"WARN tolvi_provider::models: Failed to read cache directory " +
                                       (dir.path() / "locked").string() + ": Permission denied (os error 13)"});
    // Access is given back so that the temporary folder can be removed at the end of the test.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

TEST(Models, ScanModelsUsesTheHomeCacheAndAvailableMemory) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    // The other variables that can name a cache are unset, so a setting on the machine running the
    // test cannot take precedence over HOME.
    test::ScopedEnv no_cache("HF_HUB_CACHE", std::nullopt), no_hf_home("HF_HOME", std::nullopt),
        no_xdg("XDG_CACHE_HOME", std::nullopt);
    hardware::HardwareInfo hw;
    hw.memory_gb = 16;
    // Available memory differs from the total of 16 on purpose: the message at the end names 12,
    // which shows that this is the limit used.
    hw.memory_available_gb = 12;

    {
        LogCapture capture;
        EXPECT_TRUE(scan_models(hw).empty());
        EXPECT_EQ(events(capture.finish()),
                  std::vector<std::string>{"DEBUG tolvi_provider::models: HuggingFace cache directory not found"});
    }

    const auto cache = home.path() / ".cache" / "huggingface" / "hub";
    // 5 GiB needs 6.0 and fits in 12, while 40 GiB needs 48.0 and does not.
    weights(add_repo(cache, "models--mlx-community--Qwen3-8B-4bit") / "model.safetensors", 5 * kGiB);
    weights(add_repo(cache, "models--mlx-community--Llama-70B-4bit") / "model.safetensors", 40 * kGiB);
    LogCapture capture;
    const auto found = scan_models(hw);
    EXPECT_EQ(ids(found), std::vector<std::string>{"mlx-community/Qwen3-8B-4bit"});
    EXPECT_EQ(events(capture.finish()),
              std::vector<std::string>{
                  "DEBUG tolvi_provider::models: Skipping mlx-community/Llama-70B-4bit — needs 48.0 "
                  "GB but only 12 GB available"});
}

// Where huggingface_hub keeps its cache: the first variable set (and not empty) wins.
TEST(Models, HubCacheAsHuggingFaceHubFindsIt) {
    struct Case {
        std::optional<std::string> hub_cache, hf_home, xdg, home;
        std::optional<std::string> expected;
    };
    // The order is HF_HUB_CACHE as it stands, then HF_HOME with hub added, then XDG_CACHE_HOME
    // with huggingface/hub added, then .cache/huggingface/hub under HOME. An empty value counts as
    // unset, a leading ~ stands for HOME, and a relative path is kept relative. With HF_HUB_CACHE
    // absolute, HOME may be missing, as in the last row.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.cache/huggingface/hub"},
        {"/c", "/hf", "/x", "/h", "/c"},
        {std::nullopt, "/hf", "/x", "/h", "/hf/hub"},
        {std::nullopt, std::nullopt, "/x", "/h", "/x/huggingface/hub"},
        {"", "", "/x", "/h", "/x/huggingface/hub"},
        {"~/c", std::nullopt, std::nullopt, "/h", "/h/c"},
        {std::nullopt, "~", std::nullopt, "/h", "/h/hub"},
        {std::nullopt, std::nullopt, "~/x", "/h", "/h/x/huggingface/hub"},
        {std::nullopt, std::nullopt, "relative", "/h", "relative/huggingface/hub"},
        {"/c", std::nullopt, std::nullopt, std::nullopt, "/c"},
    };
    for (const auto& c : cases) {
        // All four variables are set or unset for each row, so nothing from the surrounding
        // environment or the row before can leak in.
        test::ScopedEnv cache("HF_HUB_CACHE", c.hub_cache), hf_home("HF_HOME", c.hf_home), xdg("XDG_CACHE_HOME", c.xdg),
            home("HOME", c.home);
        const auto found = hub_cache_dir();
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.expected)
            << c.hub_cache.value_or("-") << " " << c.hf_home.value_or("-") << " " << c.xdg.value_or("-");
    }
    // A variable pointing nowhere: no models, the same DEBUG line as a missing cache, nothing made.
    test::TempDir dir;
    test::ScopedEnv cache("HF_HUB_CACHE", (dir.path() / "nowhere").string());
    hardware::HardwareInfo hw;
    hw.memory_available_gb = 64;
    LogCapture capture;
    EXPECT_TRUE(scan_models(hw).empty());
    EXPECT_EQ(events(capture.finish()),
              std::vector<std::string>{"DEBUG tolvi_provider::models: HuggingFace cache directory not found"});
    // Looking for the cache must not create it.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    // The cache the variable names is the one scanned.
    weights(add_repo(dir.path() / "nowhere", "models--mlx-community--Tiny-4bit") / "model.safetensors", kGiB);
    EXPECT_EQ(ids(scan_models(hw)), std::vector<std::string>{"mlx-community/Tiny-4bit"});
}

// The snapshot huggingface_hub would load without the Hub, only when a server could load it.
TEST(Models, CompleteSnapshotFollowsRefsMainAndWantsEveryFile) {
    test::TempDir dir;
    test::ScopedEnv cache("HF_HUB_CACHE", dir.path().string());
    const std::string id = "mlx-community/M-4bit";
    // The folder name is the id with its slash turned into two dashes and models-- put in front.
    const auto repo = dir.path() / "models--mlx-community--M-4bit";
    // A whole model in snapshots/main with refs/main naming it.
    const auto whole = [&](const fs::path& snap) {
        test::write(snap / "config.json", "{}");
        test::write(snap / "tokenizer_config.json", "{}");
        weights(snap / "model.safetensors", 1024);
    };
    struct Case {
        const char* what;
        // Runs on a freshly built, whole repository and changes it, so a row describes its
        // difference from a model that is complete.
        std::function<void()> arrange;
        bool complete;
    };
    // The text of refs/main has to match a folder below snapshots exactly. With a line break at
    // its end it names a folder that does not exist, and a value with ../ in it is refused. Beyond
    // that a snapshot needs config.json, one of the two tokenizer files, and its weights.
    const Case cases[] = {
        {"whole, named by refs/main", [] {}, true},
        {"no refs/main", [&] { fs::remove(repo / "refs" / "main"); }, false},
        {"refs/main names a missing folder", [&] { test::write(repo / "refs" / "main", "gone"); }, false},
        {"refs/main read whole, line break and all", [&] { test::write(repo / "refs" / "main", "main\n"); }, false},
        {"refs/main climbing out", [&] { test::write(repo / "refs" / "main", "../../x"); }, false},
        {"refs/main naming another whole snapshot",
         [&] {
             whole(repo / "snapshots" / "abc");
             test::write(repo / "refs" / "main", "abc");
         },
         true},
        {"no config.json", [&] { fs::remove(repo / "snapshots" / "main" / "config.json"); }, false},
        {"no tokenizer", [&] { fs::remove(repo / "snapshots" / "main" / "tokenizer_config.json"); }, false},
        {"tokenizer.json will do",
         [&] {
             fs::remove(repo / "snapshots" / "main" / "tokenizer_config.json");
             test::write(repo / "snapshots" / "main" / "tokenizer.json", "{}");
         },
         true},
        {"no weights", [&] { fs::remove(repo / "snapshots" / "main" / "model.safetensors"); }, false},
        {"sharded, every shard there",
         [&] {
             const auto snap = repo / "snapshots" / "main";
             fs::remove(snap / "model.safetensors");
             // The map goes from tensor to file, so one shard may appear many times. Three tensors
             // here need just two files.
             test::write(
                 snap / "model.safetensors.index.json",
                 R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors","c":"model-1.safetensors"}})");
             weights(snap / "model-1.safetensors", 1);
             weights(snap / "model-2.safetensors", 1);
         },
         true},
        {"sharded, a shard missing",
         [&] {
             const auto snap = repo / "snapshots" / "main";
             // The whole model.safetensors is still in place, yet the snapshot is incomplete: once
             // an index exists, the shards it names are what count.
             test::write(snap / "model.safetensors.index.json",
                         R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})");
             weights(snap / "model-1.safetensors", 1);
         },
         false},
        {"sharded, index unreadable",
         [&] { test::write(repo / "snapshots" / "main" / "model.safetensors.index.json", "{"); }, false},
    };
    for (const auto& c : cases) {
        // The repository is rebuilt from nothing for each row, because the rows delete and add
        // files.
        fs::remove_all(repo);
        whole(repo / "snapshots" / "main");
        test::write(repo / "refs" / "main", "main");
        c.arrange();
        const auto found = complete_snapshot(id);
        EXPECT_EQ(found.has_value(), c.complete) << c.what;
        if (found) {
            // The result is the folder directly below snapshots that refs/main names, and not the
            // repository or something outside it.
            EXPECT_EQ(found->parent_path(), repo / "snapshots") << c.what;
        }
    }
    // Only a repository id names something in the cache.
    for (const char* other : {"", "/abs/path", "./local", "~/m", "a/b/c", "a/../b"}) {
        // An id is an owner and a name with one slash between them. Paths, a home folder, further
        // slashes and dot segments are refused.
        EXPECT_FALSE(complete_snapshot(other)) << other;
    }
}

TEST(Models, JsonFormAndRendering) {
    // The numbers belong together: 5,033,164,800 bytes are 4.6875 GiB, and times 1.2 that is
    // 5.625, shown as 5.6.
    ModelInfo full{"mlx-community/Qwen3-8B-4bit", "qwen3", 8'190'735'360ull, "4bit", 5'033'164'800ull, 5.625};
    ModelInfo bare{"org/m", std::nullopt, std::nullopt, std::nullopt, 5 * kGiB, 6.0};
    // Comparing the dumped text also fixes the order of the keys. Absent values are written as
    // null so that the keys stay the same for every model, while render leaves them out.
    EXPECT_EQ(to_json(full).dump(),
              R"({"id":"mlx-community/Qwen3-8B-4bit","model_type":"qwen3","parameters":8190735360,)"
              R"("quantization":"4bit","size_bytes":5033164800,"estimated_memory_gb":5.625})");
    EXPECT_EQ(to_json(bare).dump(),
              R"({"id":"org/m","model_type":null,"parameters":null,"quantization":null,"size_bytes":5368709120,)"
              R"("estimated_memory_gb":6.0})");
    EXPECT_EQ(render(full), "mlx-community/Qwen3-8B-4bit (type: qwen3) [4bit] — 5.6 GB");
    EXPECT_EQ(render(bare), "org/m — 6.0 GB");
    ModelInfo type_only = bare;
    type_only.model_type = "llama";
    EXPECT_EQ(render(type_only), "org/m (type: llama) — 6.0 GB");
    ModelInfo quant_only = bare;
    quant_only.quantization = "8bit";
    EXPECT_EQ(render(quant_only), "org/m [8bit] — 6.0 GB");

    // Shortest text that reads back to the same double.
    struct Case {
        double value;
        const char* json;
        const char* rendered;
    };
    // JSON keeps the full value and the text line rounds to one decimal: 0.1 + 0.2 is written as
    // 0.30000000000000004 but shown as 0.3, and 0.96 is shown as 1.0. Whole numbers keep their .0
    // in both.
    for (const auto& c :
         {Case{1.2, "1.2", "1.2"}, Case{0.1 + 0.2, "0.30000000000000004", "0.3"}, Case{5.62, "5.62", "5.6"},
          Case{4.8, "4.8", "4.8"}, Case{0.0, "0.0", "0.0"}, Case{48.0, "48.0", "48.0"}, Case{0.96, "0.96", "1.0"}}) {
        bare.estimated_memory_gb = c.value;
        EXPECT_EQ(to_json(bare)["estimated_memory_gb"].dump(), c.json);
        EXPECT_EQ(render(bare), std::string("org/m — ") + c.rendered + " GB");
    }
}

TEST(Models, ScannedModelInJsonForm) {
    test::TempDir cache;
    const auto snapshot = add_repo(cache.path(), "models--mlx-community--Qwen3-8B-4bit");
    weights(snapshot / "model.safetensors", 4 * kGiB);
    test::write(snapshot / "config.json",
                R"({"model_type":"qwen3","hidden_size":4096,"num_hidden_layers":36,"vocab_size":151936})");
    const auto found = scan_models_in_dir(cache.path(), 16);
    ASSERT_EQ(found.size(), 1u);
    // With no num_parameters the count is estimated: 12 × 4096² × 36 = 7,247,757,312 is cut down
    // to 7,247,000,000, and 151936 × 4096 = 622,329,856 is added. Rounding to the nearest million
    // would give 7,248 million instead. The 4bit label comes from the folder name, and 4 GiB × 1.2
    // gives 4.8.
    EXPECT_EQ(to_json(found[0]).dump(),
              R"({"id":"mlx-community/Qwen3-8B-4bit","model_type":"qwen3","parameters":7869329856,)"
              R"("quantization":"4bit","size_bytes":4294967296,"estimated_memory_gb":4.8})");
}
