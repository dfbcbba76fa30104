#include <fmt/format.h>

#include "commands/commands.h"
#include "hardware/hardware.h"
#include "models/catalogue.h"
#include "models/models.h"

namespace tolvi::commands {

Status cmd_models() {
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));
    const auto found = models::scan_models(*hw);

    if (!found.empty()) {
        fmt::print("Downloaded models ({} found):\n\n", found.size());
        for (const auto& m : found) fmt::print("  {}\n", models::render(m));
    } else {
        fmt::print("No MLX models found in HuggingFace cache.\n");
        fmt::print("Download models with: {}\n", models::download_command("<model-name>"));
        fmt::print("Example: {}\n", models::download_command(models::kDefaultModel));
    }

    fmt::print("\nRecommended models for {} ({} GB available):\n", hw->chip_name, hw->memory_available_gb);
    const double available = static_cast<double>(hw->memory_available_gb);
    for (const auto& entry : models::catalogue()) {
        if (!entry.listed_repository) continue;
        bool downloaded = false;
        for (const auto& m : found) downloaded = downloaded || m.id == entry.listed_repository;
        const char* status = downloaded ? "✓ downloaded" : entry.memory_gb <= available ? "  fits" : "✗ too large";
        fmt::print("  {} {:>5.1f} GB  {:<15} {}\n", status, entry.memory_gb, entry.listed_name,
                   entry.listed_repository);
    }
    return {};
}

}  // namespace tolvi::commands
