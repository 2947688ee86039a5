// The single-instance lock on Windows: the C runtime's byte-range lock on the
// first byte, in its non-blocking mode.

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <system_error>

#include "shell/platform/lock.h"

namespace shell::platform {

LockHandle::~LockHandle() {
  if (_fd >= 0) ::_close(_fd);
}

std::optional<LockHandle> acquire_lock(const std::filesystem::path& data_folder) {
  const auto file = data_folder / "launcher.lock";
  // Read and append, never truncated; not inherited by child processes.
  // Shared for reading and writing, so that only the lock decides.
  int fd = -1;
  const errno_t err = ::_wsopen_s(&fd, file.c_str(),
                                  _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) throw std::system_error(err, std::generic_category(), file.string());
  LockHandle handle(fd);
  // The lock covers one byte from the current position; byte 0 is the one
  // every shell agrees on, whatever the file holds (it may even be empty).
  if (::_lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  if (::_locking(fd, _LK_NBLCK, 1) != 0) return std::nullopt;
  return handle;
}

}  // namespace shell::platform
