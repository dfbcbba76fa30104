// The file that lets a later run find the inference server an earlier run left behind when it
// was killed: the server's pid, and when it started and which program it runs as the system
// reports them, so that a pid the system has since given to another process is never signalled.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace tolvi::backend {

// "~/.tolvi/backend.state".
std::filesystem::path default_state_file();

// Records the server just started; the file names the latest one.
void record_server(const std::filesystem::path& file, pid_t pid);
// Forgets it once it is stopped.
void forget_server(const std::filesystem::path& file);

// Stops the server the file names when it is provably that server (same pid, start time and
// program), with its whole process group; a file naming anything else, or unreadable, is
// removed and nothing is signalled. Logs what it found.
boost::asio::awaitable<void> stop_leftover_server(const std::filesystem::path& file);

}  // namespace tolvi::backend
