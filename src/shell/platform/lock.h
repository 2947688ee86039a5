// The single-instance lock: one shell per data folder. Two shells side by
// side would count each other's launch attempts as interrupted ones and could
// delete the bundle folder the other runs from. Implementations:
// lock_posix.cpp (a whole-file flock) and lock_win.cpp (a byte-range lock).
//
// Thread: main thread, once, before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>

namespace shell::platform {

// Holding this open means holding the lock; the process keeps it for its
// whole life, and its end (normal or not) releases the lock. Move-only.
class LockHandle {
 public:
  explicit LockHandle(int fd) : _fd(fd) {}
  LockHandle(LockHandle&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  LockHandle& operator=(LockHandle&&) = delete;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle();

  // The open lock file's descriptor (POSIX fd, or C runtime fd on Windows).
  int native_handle() const { return _fd; }

 private:
  int _fd;
};

// Takes an exclusive, non-blocking lock on <data_folder>/launcher.lock,
// creating the file empty when missing; the file is never truncated or
// written, and its descriptor is not inherited by child processes.
// Returns nothing when the lock is refused, in particular because another
// process holds it. Throws std::system_error when the file cannot be opened.
std::optional<LockHandle> acquire_lock(const std::filesystem::path& data_folder);

}  // namespace shell::platform
