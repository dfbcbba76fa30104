// The two inference servers the node can run, each described once: the program started, the
// name its output is logged under, and how the operator installs it. The sites that print a hint
// keep their own framing around these facts.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvi::backend {

struct ServerKind {
    std::string_view name;        // as the node names it to the operator ("Stopping vllm-mlx...")
    std::string_view program;     // what is started, found on PATH
    std::string_view log_target;  // the log target its output goes under (a literal)
    std::string_view pip;         // the pip command its installation is shown with
    std::string_view package;     // the Python package that provides it
    std::string_view hint_lead;   // the words before the install command in serve's hint
};

inline constexpr ServerKind kVllmMlx{
    .name = "vllm-mlx",
    .program = "vllm-mlx",
    .log_target = "vllm_mlx",
    .pip = "pip",
    .package = "vllm-mlx",
    .hint_lead = "Install it with: ",
};

// Run as "python3 -m mlx_lm.server".
inline constexpr ServerKind kMlxLm{
    .name = "mlx-lm",
    .program = "python3",
    .log_target = "mlx_lm",
    .pip = "pip3",
    .package = "mlx-lm",
    .hint_lead = "Install with: ",
};

// "pip3 install mlx-lm"
inline std::string install_command(const ServerKind& kind) {
    return fmt::format("{} install {}", kind.pip, kind.package);
}

// "pip3 install -U mlx-lm"
inline std::string upgrade_command(const ServerKind& kind) {
    return fmt::format("{} install -U {}", kind.pip, kind.package);
}

// "Install with: pip3 install mlx-lm": what serve says when the server cannot start.
inline std::string install_hint(const ServerKind& kind) {
    return fmt::format("{}{}", kind.hint_lead, install_command(kind));
}

}  // namespace tolvi::backend
