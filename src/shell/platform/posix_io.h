// What the POSIX files of the platform layer share: a complete write, and the
// two flushes that differ between Linux and macOS. Internal to the platform
// layer. Any thread.
#pragma once

#include <string_view>

namespace shell::platform {

// Writes all of `bytes` to `fd`, retrying after signals and short writes.
// False, with errno set, on any other failure (files_posix.cpp).
bool write_all(int fd, std::string_view bytes) noexcept;

// Flushes the whole file system holding the open file or folder `fd`: every
// file written before the call is on the disk when it returns. 0, or -1 with
// errno set.
int flush_file_system_of(int fd) noexcept;

// Asks the system to start writing the open file `fd` to the disk now,
// without waiting. Best effort.
void start_writeback(int fd) noexcept;

}  // namespace shell::platform
