// The two steps of starting a detached process that Linux and macOS do
// differently. Internal to the platform layer.
#pragma once

namespace shell::platform {

// Opens a pipe whose two ends close on exec, set atomically where the system
// can, so that no process started meanwhile by another thread inherits them.
// Returns 0, or -1 with errno set. Any thread.
int open_exec_pipe(int fds[2]) noexcept;

// Closes every descriptor numbered `lowest` or higher except `keep`. Only
// async-signal-safe calls: it runs in a child forked from a process with
// threads, where another thread may have held the allocator's lock.
void close_descriptors_from(int lowest, int keep) noexcept;

}  // namespace shell::platform
