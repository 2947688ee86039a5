// macOS: no syncfs. sync() schedules every file system's dirty data, and
// F_FULLFSYNC on the folder then asks the drive to empty its cache, which
// plain fsync on macOS does not. Nothing starts a single file's write-back
// early, so that is left to sync().
#include <fcntl.h>
#include <unistd.h>

#include "shell/platform/posix_io.h"

namespace shell::platform {

int flush_file_system_of(int fd) noexcept {
  ::sync();
  return ::fcntl(fd, F_FULLFSYNC);
}

void start_writeback(int) noexcept {}

}  // namespace shell::platform
