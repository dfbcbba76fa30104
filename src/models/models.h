// MLX models in the local HuggingFace hub cache that fit into this machine's memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "hardware/hardware.h"

namespace tolvi::models {

struct ModelInfo {
    std::string id;
    std::optional<std::string> model_type;
    std::optional<std::uint64_t> parameters;
    std::optional<std::string> quantization;
    std::uint64_t size_bytes = 0;
    double estimated_memory_gb = 0.0;
    bool operator==(const ModelInfo&) const = default;
};

// {"id":..,"model_type":..,"parameters":..,"quantization":..,"size_bytes":..,"estimated_memory_gb":..}
// with null for absent optionals.
nlohmann::ordered_json to_json(const ModelInfo& m);

// "<id>[ (type: T)][ [Q]] — X.Y GB", the operator's one-line rendering.
std::string render(const ModelInfo& m);

// The HuggingFace hub cache, found as huggingface_hub finds it: HF_HUB_CACHE, else
// "$HF_HOME/hub", else "$XDG_CACHE_HOME/huggingface/hub", else "<home>/.cache/huggingface/hub"
// (a variable set but empty counts as unset; a leading "~" is the home directory). An error when
// it comes down to the home directory and none is known. Every reader and writer of the cache
// asks here.
Result<std::filesystem::path> hub_cache_dir();

// The folder of repository `id` ("owner/name") in `hub`: "models--owner--name".
std::filesystem::path repo_dir(const std::filesystem::path& hub, std::string_view id);

// The snapshot huggingface_hub loads `id` from without asking the Hub (read refs/main, then that
// folder under snapshots/), when it holds what a server needs to load the model: config.json, a
// tokenizer, and every weight file (model.safetensors, or each file its index names). Nothing
// when refs/main is missing or names a missing folder, or anything is missing.
std::optional<std::filesystem::path> complete_snapshot(std::string_view id);

// Models in hub_cache_dir() that fit into hw.memory_available_gb, smallest first.
std::vector<ModelInfo> scan_models(const hardware::HardwareInfo& hw);

// The same walk over any directory laid out like the hub cache. Never fails, never writes.
std::vector<ModelInfo> scan_models_in_dir(const std::filesystem::path& dir, std::uint64_t available_gb);

}  // namespace tolvi::models
