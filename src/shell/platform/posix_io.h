// What the POSIX files of the platform layer share: a complete write, and the
// two flushes that differ between Linux and macOS. Internal to the platform
// layer. Any thread.
#pragma once

#include <string_view>

namespace shell::platform {

// Writes all of `bytes` to `fd`, retrying after signals and short writes.
// False, with errno set, on any other failure (files_posix.cpp).
bool write_all(int fd, std::string_view bytes) noexcept;

// Puts on the disk every file and folder under the open folder `fd` that was
// written before the call (Linux flushes the whole file system holding it;
// macOS walks the tree), and waits for it. 0, or -1 with errno set.
int flush_file_system_of(int fd) noexcept;

// Asks the system to start writing the open file `fd` to the disk now,
// without waiting. Best effort.
void start_writeback(int fd) noexcept;

}  // namespace shell::platform
