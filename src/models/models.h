// MLX models in the local HuggingFace hub cache that fit into this machine's memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// Models in "<home>/.cache/huggingface/hub" that fit into hw.memory_available_gb, smallest first.
std::vector<ModelInfo> scan_models(const hardware::HardwareInfo& hw);

// The same walk over any directory laid out like the hub cache. Never fails, never writes.
std::vector<ModelInfo> scan_models_in_dir(const std::filesystem::path& dir, std::uint64_t available_gb);

}  // namespace tolvi::models
