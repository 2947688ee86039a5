// The single-instance lock on POSIX systems: a whole-file flock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "shell/platform/lock.h"

namespace shell::platform {

LockHandle::~LockHandle() {
  if (_fd >= 0) ::close(_fd);
}

std::optional<LockHandle> acquire_lock(const std::filesystem::path& data_folder) {
  const auto file = data_folder / "launcher.lock";
  // Read and append: creating the file never empties one left by an earlier
  // run. Close-on-exec: helper processes started from the shell must not
  // inherit the lock and keep it alive after the shell ends.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  LockHandle handle(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return handle;
}

}  // namespace shell::platform
