// Linux: syncfs flushes one file system, and sync_file_range starts a file's
// write-back without waiting for it.
#include <fcntl.h>
#include <unistd.h>

#include "shell/platform/posix_io.h"

namespace shell::platform {

int flush_file_system_of(int fd) noexcept { return ::syncfs(fd); }

void start_writeback(int fd) noexcept { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace shell::platform
