// The two flushes that differ between Linux and macOS, for folder_posix.cpp.
// Internal to the platform layer. Any thread.
#pragma once

namespace shell::platform {

// Flushes the whole file system holding the open file or folder `fd`: every
// file written before the call is on the disk when it returns. 0, or -1 with
// errno set.
int flush_file_system_of(int fd) noexcept;

// Asks the system to start writing the open file `fd` to the disk now,
// without waiting. Best effort.
void start_writeback(int fd) noexcept;

}  // namespace shell::platform
