// The models this node knows by name, in one table: the choices `install` offers, the list
// `models` recommends, and the model `serve` runs when none is chosen. Ordered by the memory
// they need, smallest first; both listings keep that order.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolvi::models {

// The model served when neither the command line nor the configuration names one, and the one
// the download hints name.
inline constexpr const char* kDefaultModel = "mlx-community/Qwen3.5-9B-MLX-4bit";

// The command the hints tell the operator to run to download `model` (today's `hf` tool).
inline std::string download_command(std::string_view model) { return "hf download " + std::string(model); }

struct CatalogueEntry {
    double memory_gb;
    // What `install` offers: the repository it downloads, the name shown and the description.
    // No repository: install does not offer this model.
    const char* install_repository;
    const char* display;
    const char* description;
    const char* label;
    // What `models` recommends: the short name and the repository. No repository: not listed.
    const char* listed_name;
    const char* listed_repository;
};

// Where install and the listing name the same model differently, both ids are kept as each
// command has always shown them (the 27B, 35B-A3B and 122B quantisations).
inline constexpr CatalogueEntry kCatalogue[] = {
    {0.4, "mlx-community/Qwen2.5-0.5B-4bit", "Qwen2.5 0.5B", "0.5B dense", "Tiny (testing)", nullptr, nullptr},
    {1.0, "mlx-community/Qwen2.5-1.5B-4bit", "Qwen2.5 1.5B", "1.5B dense", "Very light", nullptr, nullptr},
    {2.0, "mlx-community/Qwen2.5-3B-4bit", "Qwen2.5 3B", "3B dense", "Light", nullptr, nullptr},
    {2.0, "mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama 3.2 3B", "3B dense", "Meta Llama", nullptr, nullptr},
    {2.5, nullptr, nullptr, nullptr, nullptr, "Qwen3.5-4B", "mlx-community/Qwen3.5-4B-MLX-4bit"},
    {6.0, "mlx-community/Qwen3.5-9B-MLX-4bit", "Qwen3.5 9B", "9B dense", "Balanced", "Qwen3.5-9B", kDefaultModel},
    {17.0, "mlx-community/Qwen3.5-27B-4bit", "Qwen3.5 27B", "27B dense", "High quality", "Qwen3.5-27B",
     "mlx-community/Qwen3.5-27B-MLX-4bit"},
    {22.0, "mlx-community/Qwen3.5-35B-A3B-4bit", "Qwen3.5 35B-A3B", "35B MoE, 3B active", "Fast + smart",
     "Qwen3.5-35B-A3B", "mlx-community/Qwen3.5-35B-A3B-MLX-4bit"},
    {76.0, "mlx-community/Qwen3.5-122B-A10B-4bit", "Qwen3.5 122B", "122B MoE, 10B active", "Best quality",
     "Qwen3.5-122B", "mlx-community/Qwen3.5-122B-A10B-MLX-4bit"},
};

inline constexpr std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

}  // namespace tolvi::models
