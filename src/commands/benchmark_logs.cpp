#include <chrono>
#include <csignal>
#include <cstdint>
#include <string_view>
#include <thread>

#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "backend/servers.h"
#include "commands/commands.h"
#include "core/text.h"
#include "hardware/hardware.h"
#include "models/catalogue.h"
#include "models/models.h"
#include "platform/fd.h"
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

// The prompt goes through the model's own chat template (a model without one gets the plain
// question), and the figures are mlx-lm's: stream_generate's last response counts the tokens
// generated and times the prompt and the generation apart. A model that cannot be loaded or run
// makes the program fail.
std::string benchmark_program(std::string_view model_id) {
    return fmt::format(
        "import mlx_lm\n"
        "m, t = mlx_lm.load('{}')\n"
        "question = 'Write a short poem about the ocean.'\n"
        "if getattr(t, 'chat_template', None):\n"
        "    prompt = t.apply_chat_template([{{'role': 'user', 'content': question}}], add_generation_prompt=True)\n"
        "else:\n"
        "    prompt = question\n"
        "last = None\n"
        "for last in mlx_lm.stream_generate(m, t, prompt, max_tokens=100):\n"
        "    pass\n"
        "tokens = last.generation_tokens\n"
        "elapsed = (last.prompt_tokens / last.prompt_tps if last.prompt_tps else 0.0) + "
        "(tokens / last.generation_tps if last.generation_tps else 0.0)\n"
        "print(f'  Tokens: {{tokens}}, Time: {{elapsed:.2f}}s, Speed: {{last.generation_tps:.1f}} tok/s')",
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
        fmt::print("{} not installed. {}\n", backend::kMlxLm.name, backend::install_hint(backend::kMlxLm));
        return {};
    }

    const auto found = models::scan_models(*hw);
    if (found.empty()) {
        fmt::print("No models downloaded. Download one first:\n");
        fmt::print("  {}\n", models::download_command(models::kDefaultModel));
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
constexpr auto kFollowEvery = std::chrono::milliseconds(200);

// The lines of `text` as `logs` shows them: each ended by a line feed, a carriage return before
// it dropped.
std::string as_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.append(line);
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Prints what is appended to the log until Ctrl+C. A file that is truncated is read again from
// its start; one that is replaced (rotated) is reopened, after what was left in the old one.
Status follow_log(const std::filesystem::path& path, std::uint64_t from) {
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    platform::UniqueFd fd;
    ino_t inode = 0;
    dev_t device = 0;
    std::uint64_t offset = from;
    std::string partial;  // the start of a line whose line feed has not arrived yet
    auto open_log = [&](std::uint64_t at) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        struct stat st{};
        if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
        if (!fd) return;
        inode = st.st_ino;
        device = st.st_dev;
        offset = at;
    };
    auto drain = [&] {
        char buf[65536];
        while (true) {
            const ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(offset));
            if (n <= 0) break;
            offset += static_cast<std::uint64_t>(n);
            partial.append(buf, static_cast<std::size_t>(n));
        }
        const auto last = partial.rfind('\n');
        if (last == std::string::npos) return;
        const std::string out = as_lines(text::utf8_lossy(std::string_view(partial).substr(0, last + 1)));
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        partial.erase(0, last + 1);
    };
    open_log(from);
    while (!g_interrupted) {
        if (fd) {
            struct stat now{};
            const bool same = ::stat(path.c_str(), &now) == 0 && now.st_ino == inode && now.st_dev == device;
            drain();  // whatever the old or current file still holds
            if (!same) {
                fd.reset();
                partial.clear();
                open_log(0);
            } else if (static_cast<std::uint64_t>(now.st_size) < offset) {
                partial.clear();
                offset = 0;  // truncated in place
            }
        } else {
            open_log(0);
        }
        if (fd) drain();
        std::this_thread::sleep_for(kFollowEvery);
    }
    return {};
}

}  // namespace

std::filesystem::path log_file() { return platform::temp_dir() / "tolvi-provider.log"; }

Status cmd_logs(std::size_t lines, bool follow) {
    const auto path = log_file();
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) && !platform::exists(path)) {
        fmt::print("No log file found at {}\n", path.string());
        if (follow) {
            fmt::print("Waiting for it to appear (Ctrl+C to stop)...\n");
            std::fflush(stdout);
            return follow_log(path, 0);
        }
        fmt::print("Logs are written when the provider runs in the background.\n");
        fmt::print("Start with: tolvi-provider serve > {} 2>&1 &\n", path.string());
        return {};
    }
    // Only the end is read: a log left to grow for months is not loaded whole to show its tail.
    std::uint64_t end = 0;
    auto content = platform::read_last_lines(path, lines, kLogTailBytes, &end);
    if (!content) return fail(std::move(content.error()));
    if (!text::is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
    const std::string out = as_lines(*content);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!follow) return {};
    std::fflush(stdout);
    return follow_log(path, end);  // from the end of what was shown
}

}  // namespace tolvi::commands
