#include "models/models.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tolvi::models {
namespace {

constexpr log::Target kLog{"tolvi_provider::models"};

namespace fs = std::filesystem;
using nlohmann::json;

// Raw entry names in the order the OS returns them. POSIX rather than directory_iterator so that
// an error on one entry can never turn into an exception and names stay the exact bytes on disk.
struct Listing {
    std::vector<std::string> names;
    int error = 0;  // errno of a failed open; 0 when the listing could be read
};

Listing list_dir(const fs::path& dir) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // errno is saved at once, since a later library call may overwrite it.
        out.error = errno;
        return out;
    }
    // A read error part-way only shortens the listing, like any other unreadable entry.
    while (const dirent* e = ::readdir(d)) {
        // This view points into the entry that readdir may reuse on its next call, so the name is
        // copied into the vector before the loop goes on.
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.names.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

// stat follows links, so a link to a directory counts as one, while a dangling link or a failed
// lookup gives false.
bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Missing, unreadable and malformed files all mean "nothing known", never an error.
std::optional<json> read_json(const fs::path& p) {
    if (!platform::exists(p)) return std::nullopt;
    auto text = platform::read_file(p);
    if (!text) return std::nullopt;
    // A weight index lists every tensor: a large model's is well under a MiB.
    auto j = bounded_json::parse<json>(*text, {.max_bytes = 16u << 20});
    if (!j) return std::nullopt;
    return std::move(*j);
}

// A JSON integer that fits u64; floats such as 7.0 and negative numbers do not count.
std::optional<std::uint64_t> member_u64(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so from a parsed file only negative
    // ones get this far, and they are turned down below.
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> member_string(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The newest directory under "snapshots"; the hub keeps one per downloaded revision.
std::optional<fs::path> newest_snapshot(const fs::path& snapshots) {
    const auto listing = list_dir(snapshots);
    if (listing.error) return std::nullopt;
    std::optional<fs::path> best;
    timespec best_time{};
    for (const auto& name : listing.names) {
        const fs::path p = snapshots / name;
        if (!is_dir(p)) continue;
        struct stat st;
        timespec t{};  // unreadable metadata ranks as the epoch
        // lstat gives a link's own time, not that of the directory it points to.
        if (::lstat(p.c_str(), &st) == 0) t = platform::modified_time(st);
        // Nanoseconds decide only when the seconds are equal: 11 s + 5 ns beats 10 s + 900 ns.
        const bool newer = t.tv_sec > best_time.tv_sec ||
                           (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
        // The first directory is taken whatever its time, so one that ranks as the epoch can still
        // win when it is alone. On equal times the one listed first stays.
        if (!best || newer) {
            best = p;
            best_time = t;
        }
    }
    return best;
}

// Expects an id already in lower case. "mlx" in the id settles it without touching the disk;
// otherwise one of the known weight files must exist, together with either a quantization hint in
// the id or a config.json.
bool looks_like_mlx(std::string_view lower_id, const fs::path& snapshot) {
    if (text::contains(lower_id, "mlx")) return true;
    const bool has_weights = platform::exists(snapshot / "weights.npz") ||
                             platform::exists(snapshot / "model.safetensors") ||
                             platform::exists(snapshot / "model.safetensors.index.json");
    if (!has_weights) return false;
    return text::contains(lower_id, "4bit") || text::contains(lower_id, "8bit") ||
           text::contains(lower_id, "quantized") || platform::exists(snapshot / "config.json");
}

// An explicit num_parameters wins; otherwise the count is estimated from the layer sizes. With
// hidden_size 4096, 32 layers and vocab_size 32000, 12 * 4096 * 4096 * 32 is 6442450944, cut to
// 6442000000, and 32000 * 4096 = 131072000 is added, giving 6573072000.
std::optional<std::uint64_t> parameter_count(const json& config) {
    if (auto n = member_u64(config, "num_parameters")) return n;
    const auto h = member_u64(config, "hidden_size");
    const auto layers = member_u64(config, "num_hidden_layers");
    if (!h || !layers) return std::nullopt;
    const std::uint64_t vocab = member_u64(config, "vocab_size").value_or(32000);
    // Unsigned arithmetic wraps on absurd configs instead of being undefined.
    std::uint64_t a = std::uint64_t{12} * *h * *h * *layers;
    // Integer division rounds down to a whole million; the vocabulary term is added afterwards and
    // stays exact.
    a = a / 1000000 * 1000000;
    return a + vocab * *h;
}

// The id is searched first and the first matching group wins, so an id with both "q4" and "q8" is
// labelled 4bit. Only an id without a known token leads to quantize_config.json, where bits = 6
// gives "6bit".
std::optional<std::string> quantization_label(std::string_view lower_id, const fs::path& snapshot) {
    const auto any = [&](std::initializer_list<std::string_view> tokens) {
        return std::any_of(tokens.begin(), tokens.end(),
                           [&](std::string_view t) { return text::contains(lower_id, t); });
    };
    if (any({"4bit", "q4", "int4"})) return "4bit";
    if (any({"8bit", "q8", "int8"})) return "8bit";
    if (any({"3bit", "q3"})) return "3bit";
    // Must come before the next test, because "bf16" contains "f16" and would be labelled fp16.
    if (any({"bf16"})) return "bf16";
    if (any({"fp16", "f16"})) return "fp16";
    if (const auto qc = read_json(snapshot / "quantize_config.json")) {
        if (const auto bits = member_u64(*qc, "bits")) return fmt::format("{}bit", *bits);
    }
    return std::nullopt;
}

// Sum of weight file sizes; the hub stores snapshot files as links into its blob store, so links
// are measured at their target. Weight files themselves are never opened.
std::optional<std::uint64_t> weights_size(const fs::path& snapshot) {
    const auto listing = list_dir(snapshot);
    // Nothing means the directory could not be listed; a readable one without weight files gives
    // 0. inspect_repo rejects both.
    if (listing.error) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& name : listing.names) {
        const std::string_view n = name;
        if (!n.ends_with(".safetensors") && !n.ends_with(".npz") && !n.ends_with(".bin")) continue;
        const fs::path p = snapshot / name;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // A link whose target is gone adds nothing to the total.
            if (::stat(p.c_str(), &target) == 0) total += static_cast<std::uint64_t>(target.st_size);
        }
    }
    return total;
}

std::optional<ModelInfo> inspect_repo(const fs::path& repo, std::string id, std::uint64_t available_gb) {
    const fs::path snapshots = repo / "snapshots";
    if (!platform::exists(snapshots)) return std::nullopt;
    const auto snapshot = newest_snapshot(snapshots);
    if (!snapshot) return std::nullopt;

    // Only the matching uses the lower-case copy; the reported id keeps its case.
    const std::string lower_id = text::to_lower(id);
    if (!looks_like_mlx(lower_id, *snapshot)) return std::nullopt;

    ModelInfo m;
    // A missing or malformed config.json only leaves these two fields empty; it does not reject
    // the model.
    if (const auto config = read_json(*snapshot / "config.json")) {
        m.model_type = member_string(*config, "model_type");
        m.parameters = parameter_count(*config);
    }
    m.quantization = quantization_label(lower_id, *snapshot);

    const auto size = weights_size(*snapshot);
    if (!size || *size == 0) return std::nullopt;
    m.size_bytes = *size;
    // Bytes become units of 2^30, plus 20% on top: 8589934592 bytes are 8.0, estimated as 9.6.
    // That is skipped with 9 available and kept with 10; an exact match is kept too.
    m.estimated_memory_gb = static_cast<double>(m.size_bytes) / 1073741824.0 * 1.2;
    if (m.estimated_memory_gb > static_cast<double>(available_gb)) {
        kLog.debug("Skipping {} — needs {:.1f} GB but only {} GB available", id, m.estimated_memory_gb, available_gb);
        return std::nullopt;
    }
    // Moved last, because the log message above still needs the id.
    m.id = std::move(id);
    return m;
}

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& m) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["model_type"] = m.model_type ? nlohmann::ordered_json(*m.model_type) : nullptr;
    j["parameters"] = m.parameters ? nlohmann::ordered_json(*m.parameters) : nullptr;
    j["quantization"] = m.quantization ? nlohmann::ordered_json(*m.quantization) : nullptr;
    j["size_bytes"] = m.size_bytes;
    j["estimated_memory_gb"] = m.estimated_memory_gb;
    return j;
}

std::string render(const ModelInfo& m) {
    std::string out = m.id;
    if (m.model_type) out += fmt::format(" (type: {})", *m.model_type);
    if (m.quantization) out += fmt::format(" [{}]", *m.quantization);
    out += fmt::format(" — {:.1f} GB", m.estimated_memory_gb);
    return out;
}

Result<fs::path> hub_cache_dir() {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    // huggingface_hub expands a leading "~" (as os.path.expanduser does); a shell would have
    // done it already, a launchd plist does not.
    const auto expanded = [](const std::string& value) -> fs::path {
        // Only "~" itself and "~/..." are expanded; a form such as "~user/x" is returned
        // unchanged, as is the value when no home directory is known.
        if (value != "~" && !value.starts_with("~/")) return value;
        const auto home = platform::home_dir();
        if (!home) return value;
        // Up to two characters means "~" or "~/", the home directory itself. For "~/cache",
        // substr(2) leaves "cache" to append.
        return value.size() <= 2 ? *home : *home / value.substr(2);
    };
    if (auto cache = variable("HF_HUB_CACHE")) return expanded(*cache);
    if (auto hf_home = variable("HF_HOME")) return expanded(*hf_home) / "hub";
    if (auto xdg = variable("XDG_CACHE_HOME")) return expanded(*xdg) / "huggingface" / "hub";
    const auto home = platform::home_dir();
    if (!home) return fail("could not determine HuggingFace cache directory");
    return *home / ".cache" / "huggingface" / "hub";
}

fs::path repo_dir(const fs::path& hub, std::string_view id) {
    return hub / ("models--" + text::replace_all(id, "/", "--"));
}

// At most one slash is allowed, so "name" and "owner/name" pass and "a/b/c" does not. Every failed
// check gives the same empty result, without logging which one failed.
std::optional<fs::path> complete_snapshot(std::string_view id) {
    // Only a repository id names a folder in the cache; a local path or anything that could
    // climb out of the cache does not.
    if (id.empty() || id.starts_with('/') || id.starts_with('.') || id.starts_with('~') ||
        id.find("..") != std::string_view::npos || std::count(id.begin(), id.end(), '/') > 1) {
        return std::nullopt;
    }
    const auto hub = hub_cache_dir();
    if (!hub) return std::nullopt;
    const auto repo = repo_dir(*hub, id);
    // huggingface_hub takes the file's whole content as the snapshot's name, line break and all.
    auto ref = platform::read_file(repo / "refs" / "main");
    if (!ref) return std::nullopt;
    const std::string& name = *ref;
    // The content becomes a single path component, so it must not be a separator, a dot entry or
    // hold a NUL, which would cut the path short in system calls. The explicit length 2 is what
    // puts the NUL into the searched set.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    const auto snapshot = repo / "snapshots" / name;
    if (!is_dir(snapshot) || !platform::exists(snapshot / "config.json")) return std::nullopt;
    if (!platform::exists(snapshot / "tokenizer_config.json") && !platform::exists(snapshot / "tokenizer.json")) {
        return std::nullopt;
    }
    // When an index exists it alone decides: a model.safetensors beside it does not make up for a
    // missing shard.
    if (platform::exists(snapshot / "model.safetensors.index.json")) {
        const auto index = read_json(snapshot / "model.safetensors.index.json");
        if (!index || !index->is_object()) return std::nullopt;
        const auto map = index->find("weight_map");
        if (map == index->end() || !map->is_object() || map->empty()) return std::nullopt;
        // Iterating a JSON object yields its values, here the file names. Several tensors can
        // share a file, so the same name may be checked repeatedly.
        for (const auto& file : *map) {
            if (!file.is_string()) return std::nullopt;
            const auto& shard = file.get_ref<const std::string&>();
            // An absolute name would replace the snapshot path when joined with "/", and ".."
            // could lead out of it. A file in a subfolder is still accepted.
            if (shard.empty() || shard.starts_with('/') || shard.find("..") != std::string::npos ||
                !platform::exists(snapshot / shard)) {
                return std::nullopt;
            }
        }
        return snapshot;
    }
    if (!platform::exists(snapshot / "model.safetensors")) return std::nullopt;
    return snapshot;
}

std::vector<ModelInfo> scan_models(const hardware::HardwareInfo& hw) {
    const auto hub = hub_cache_dir();
    // An absent cache gives an empty list and a debug message, whereas a directory that exists but
    // cannot be opened is warned about in scan_models_in_dir.
    if (!hub || !platform::exists(*hub)) {
        kLog.debug("HuggingFace cache directory not found");
        return {};
    }
    return scan_models_in_dir(*hub, hw.memory_available_gb);
}

std::vector<ModelInfo> scan_models_in_dir(const std::filesystem::path& dir, std::uint64_t available_gb) {
    const auto listing = list_dir(dir);
    if (listing.error) {
        kLog.warn("Failed to read cache directory {}: {}", text::utf8_lossy(dir.native()),
                  Error::from_errno(listing.error).message());
        return {};
    }
    std::vector<ModelInfo> found;
    for (const auto& name : listing.names) {
        // The decoded text serves only for the prefix test and the id. The path below is built
        // from the raw name, so a folder whose name is not valid UTF-8 can still be opened.
        const std::string decoded = text::utf8_lossy(name);
        constexpr std::string_view kPrefix = "models--";
        if (!decoded.starts_with(kPrefix)) continue;
        // "models--owner--name" loses its 8-character prefix, and "owner--name" becomes
        // "owner/name".
        std::string id = text::replace_all(std::string_view(decoded).substr(kPrefix.size()), "--", "/");
        if (auto m = inspect_repo(dir / name, std::move(id), available_gb)) found.push_back(std::move(*m));
    }
    // Stable, so models with equal estimates keep the order of the directory listing.
    std::stable_sort(found.begin(), found.end(), [](const ModelInfo& a, const ModelInfo& b) {
        return a.estimated_memory_gb < b.estimated_memory_gb;
    });
    return found;
}

}  // namespace tolvi::models
