// One handler per subcommand. Short operator commands run synchronously; the ones that talk
// over the network or serve are coroutines on the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace tolvi::commands {

Status cmd_init();
Status cmd_status();
Status cmd_models();
Status cmd_wallet();
Status cmd_benchmark();
// The node's log file: what `logs` reads, and where the service's output goes.
std::filesystem::path log_file();
// The last `lines` lines of the log; with `follow`, then what is appended, until Ctrl+C.
Status cmd_logs(std::size_t lines, bool follow = false);
Status cmd_unenroll();
// `service install [serve options]`, `service uninstall`, `service status`.
Status cmd_service(const std::string& action, const std::vector<std::string>& serve_args);

// Text escaped for a single-quoted Python literal: every backslash and quote gets a backslash.
std::string python_single_quoted(std::string_view text);

// The benchmark's python program for one model id (escaped into a single-quoted literal).
std::string benchmark_program(std::string_view model_id);

// How python3 is run to see whether mlx-lm imports: importing it cold can take a while, a hung
// interpreter must not hold up the command.
platform::RunOptions python_probe_options();

// The warning for a python3 older than 3.10, which current huggingface_hub and mlx-lm no longer
// support (pip then quietly installs old releases); nothing for a newer one, or when python3 does
// not run or says no version.
std::optional<std::string> old_python_warning();

}  // namespace tolvi::commands
