// The file that lets a later run find the inference server an earlier run left behind when it
// was killed: the server's pid, and when it started and which program it runs as the system
// reports them, so that a pid the system has since given to another process is never signalled.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tolvi::backend {

// "~/.tolvi/backend.state".
Result<std::filesystem::path> default_state_file();

// Records the server just started, and this process as the node that owns it, beside the servers
// of other nodes still recorded; this node's earlier record is replaced.
void record_server(const std::filesystem::path& file, pid_t pid);
// Forgets the server `pid` once it is stopped; the file goes with the last record.
void forget_server(const std::filesystem::path& file, pid_t pid);

// Stops each server the file names when it is provably that server (same pid, start time and
// program), with its whole process group, and forgets it; a record naming anything else is
// dropped and nothing is signalled, an unreadable file removed. A server whose node is still
// running is left alone, and its record kept. Logs what it found.
boost::asio::awaitable<void> stop_leftover_server(const std::filesystem::path& file);

}  // namespace tolvi::backend
