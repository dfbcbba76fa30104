// Whole-file reads and writes with operating-system errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace tolvi::platform {

Result<std::string> read_file(const std::filesystem::path& path);

// The most a state file of the node's own (serve.json, backend.state) may hold.
inline constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// A small file of the node's own, read whole only when it is a regular file (a link is followed
// to one) of at most `max_bytes`: anything else (a device, a FIFO, a file grown without end) is
// refused at once, so a file swapped under the node never hangs the reader or fills its memory.
// A missing file fails with ENOENT's error, as read_file does.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxStateFileBytes);

// Creates or truncates the file (created with `mode`, subject to the umask) and writes `data`.
Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// The same for the node's own files (keys, state): a symbolic link at `path` is refused, never
// written through.
Status write_own_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// The same, written beside `path` under a name of this process's own and renamed into place, so
// that a reader sees the old file or the new one, never half of one.
Status write_own_file_atomically(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// Writes `data` as a new file at `path` unless something is there already: written whole beside it
// under a name of this process's own, then linked into place, so that a reader sees no file or the
// whole one, and of two writers at once exactly one succeeds. False when an entry (a link
// included) was already there: it is left as it is.
Result<bool> create_own_file_atomically(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Writes `data` as a new file at `path`, first removing whatever entry is there (a planted link
// is removed, its target untouched); for files in shared folders such as the temporary one.
Status replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0666);

// Creates the folder and its parents when missing; a folder created here is the owner's alone.
Status create_private_directory(const std::filesystem::path& dir);

// An exclusive lock on the file at `path` (created owner-only when missing; a symbolic link there is
// refused), held while the descriptor returned stays open, in this process and others alike. Waits
// for another holder at most `limit`: nothing when it still held the lock then.
Result<std::optional<UniqueFd>> lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit);

// The end of a text file holding its last `lines` lines (or the whole file when it has fewer),
// read from the end: at most `max_bytes` are read, and when that cuts a line, the cut line is
// left out. A symbolic link or anything but a regular file is refused. `end`, when given, gets the
// offset the text ends at (the file's size when it was opened).
Result<std::string> read_last_lines(const std::filesystem::path& path, std::size_t lines, std::size_t max_bytes,
                                    std::uint64_t* end = nullptr);

// One line from a descriptor, without its line feed; end of input gives what was read (possibly
// nothing). Reads byte by byte so nothing after the line is taken from the descriptor.
Result<std::string> read_line(int fd);

}  // namespace tolvi::platform
