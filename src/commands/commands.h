// One handler per subcommand. Short operator commands run synchronously; the ones that talk
// over the network or serve are coroutines on the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/process.h"

namespace tolvi::commands {

Status cmd_init();
Status cmd_status();
Status cmd_models();
Status cmd_wallet();
Status cmd_benchmark();
Status cmd_logs(std::size_t lines);
Status cmd_unenroll();

// Text escaped for a single-quoted Python literal: every backslash and quote gets a backslash.
std::string python_single_quoted(std::string_view text);

// The benchmark's python program for one model id (escaped into a single-quoted literal).
std::string benchmark_program(std::string_view model_id);

// How python3 is run to see whether mlx-lm imports: importing it cold can take a while, a hung
// interpreter must not hold up the command.
platform::RunOptions python_probe_options();


}  // namespace tolvi::commands
