#include <fmt/format.h>

#include "commands/commands.h"
#include "hardware/hardware.h"
#include "models/models.h"

namespace tolvi::commands {
namespace {

struct Recommended {
    const char* name;
    double memory_gb;
    const char* repository;
};

constexpr Recommended kCatalogue[] = {
    {"Qwen3.5-4B", 2.5, "mlx-community/Qwen3.5-4B-MLX-4bit"},
    {"Qwen3.5-9B", 6.0, "mlx-community/Qwen3.5-9B-MLX-4bit"},
    {"Qwen3.5-27B", 17.0, "mlx-community/Qwen3.5-27B-MLX-4bit"},
    {"Qwen3.5-35B-A3B", 22.0, "mlx-community/Qwen3.5-35B-A3B-MLX-4bit"},
    {"Qwen3.5-122B", 76.0, "mlx-community/Qwen3.5-122B-A10B-MLX-4bit"},
};

}  // namespace

Status cmd_models() {
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));
    const auto found = models::scan_models(*hw);

    if (!found.empty()) {
        fmt::print("Downloaded models ({} found):\n\n", found.size());
        for (const auto& m : found) fmt::print("  {}\n", models::render(m));
    } else {
        fmt::print("No MLX models found in HuggingFace cache.\n");
        fmt::print("Download models with: huggingface-cli download <model-name>\n");
        fmt::print("Example: huggingface-cli download mlx-community/Qwen3.5-9B-MLX-4bit\n");
    }

    fmt::print("\nRecommended models for {} ({} GB available):\n", hw->chip_name, hw->memory_available_gb);
    const double available = static_cast<double>(hw->memory_available_gb);
    for (const auto& entry : kCatalogue) {
        bool downloaded = false;
        for (const auto& m : found) downloaded = downloaded || m.id == entry.repository;
        const char* status = downloaded ? "✓ downloaded" : entry.memory_gb <= available ? "  fits" : "✗ too large";
        fmt::print("  {} {:>5.1f} GB  {:<15} {}\n", status, entry.memory_gb, entry.name, entry.repository);
    }
    return {};
}

}  // namespace tolvi::commands
