#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "core/text.h"
#include "hardware/hardware.h"
#include "models/catalogue.h"
#include "models/models.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tolvi::commands {

std::string python_single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

std::string benchmark_program(std::string_view model_id) {
    return fmt::format(
        "import mlx_lm, time\n"
        "m, t = mlx_lm.load('{}')\n"
        "prompt = '<|im_start|>user\\nWrite a short poem about the ocean.<|im_end|>\\n<|im_start|>assistant\\n'\n"
        "start = time.time()\n"
        "result = mlx_lm.generate(m, t, prompt=prompt, max_tokens=100)\n"
        "elapsed = time.time() - start\n"
        "tokens = len(result.split())\n"
        "print(f'  Tokens: {{tokens}}, Time: {{elapsed:.2f}}s, Speed: {{tokens/elapsed:.1f}} tok/s')",
        python_single_quoted(model_id));
}

platform::RunOptions python_probe_options() {
    platform::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    return options;
}

Status cmd_benchmark() {
    auto hw = hardware::detect();
    if (!hw) return fail(std::move(hw.error()));
    fmt::print("Tolvi Benchmark — {}\n\n", hw->chip_name);
    std::fflush(stdout);

    auto probe = platform::run("python3", {"-c", "import mlx_lm; print('ok')"}, python_probe_options());
    if (!probe || !probe->success()) {
        fmt::print("mlx-lm not installed. Install with: pip3 install mlx-lm\n");
        return {};
    }

    const auto found = models::scan_models(*hw);
    if (found.empty()) {
        fmt::print("No models downloaded. Download one first:\n");
        fmt::print("  huggingface-cli download {}\n", models::kDefaultModel);
        return {};
    }
    for (const auto& m : found) {
        fmt::print("Benchmarking: {} ({:.1f} GB)\n", m.id, m.estimated_memory_gb);
        std::fflush(stdout);
        platform::RunOptions options;
        options.timeout = std::nullopt;  // loading and running a model takes minutes
        auto run = platform::run("python3", {"-c", benchmark_program(m.id)}, options);
        if (run && run->success()) {
            fmt::print("{}", text::utf8_lossy(run->out));
        } else {
            fmt::print("  Failed to benchmark this model\n");
        }
        fmt::print("\n");
        std::fflush(stdout);
    }
    return {};
}

namespace {
constexpr std::size_t kLogTailBytes = 64 * 1024 * 1024;
}  // namespace

Status cmd_logs(std::size_t lines) {
    const auto path = platform::temp_dir() / "tolvi-provider.log";
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) && !platform::exists(path)) {
        fmt::print("No log file found at {}\n", path.string());
        fmt::print("Logs are written when the provider runs in the background.\n");
        fmt::print("Start with: tolvi-provider serve > {} 2>&1 &\n", path.string());
        return {};
    }
    // Only the end is read: a log left to grow for months is not loaded whole to show its tail.
    auto content = platform::read_last_lines(path, lines, kLogTailBytes);
    if (!content) return fail(std::move(content.error()));
    if (!text::is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");

    std::vector<std::string_view> all;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        all.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    const std::size_t first = all.size() > lines ? all.size() - lines : 0;
    std::string out;
    for (std::size_t i = first; i < all.size(); ++i) {
        out.append(all[i]);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
}

}  // namespace tolvi::commands
