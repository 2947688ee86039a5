// macOS: no syncfs, and sync() only schedules writes without waiting for
// them, so it cannot put an install's files on the disk before the rename
// that makes the install count. fsync() waits until a file's data and
// attributes have reached the drive, but the drive may keep them in its
// cache; F_FULLFSYNC also asks the drive to write out everything in its
// cache. So every file and folder of the tree gets fsync(), each waiting for
// its own writes, and then one F_FULLFSYNC on the top folder empties the
// drive's cache of all of them at once: what F_FULLFSYNC on each would give,
// for one emptying of the cache instead of one per file. Nothing starts a
// single file's write-back early, so the fsync() calls do that work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "shell/platform/posix_io.h"

namespace shell::platform {
namespace {

// Closes on every path, keeping the errno of the failure being reported.
class Closing {
 public:
  explicit Closing(int fd) : _fd(fd) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    if (_fd < 0) return;
    const int saved = errno;
    ::close(_fd);
    errno = saved;
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

class Listing {
 public:
  explicit Listing(DIR* dir) : _dir(dir) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (!_dir) return;
    const int saved = errno;
    ::closedir(_dir);
    errno = saved;
  }
  DIR* get() const { return _dir; }

 private:
  DIR* _dir;
};

int fsync_retrying(int fd) noexcept {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// fsync() of every regular file and folder under the open folder `folder`,
// the contents of a folder before the folder itself, which holds their
// names, and `folder` last. Links and anything else are left alone: an
// install creates none. 0, or -1 with errno set at the first failure.
int sync_tree(int folder) noexcept {
  // A listing of its own: reading through `folder` would move the offset
  // it shares with the caller's descriptor.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  Listing listing(::fdopendir(own));
  if (!listing.get()) {
    Closing close_own(own);
    return -1;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return -1;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;
    const Closing child(
        ::openat(folder, entry->d_name,
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
    if (child.get() < 0) return -1;
    if ((is_folder ? sync_tree(child.get()) : fsync_retrying(child.get())) != 0) return -1;
  }
  return fsync_retrying(folder);
}

}  // namespace

int flush_file_system_of(int fd) noexcept {
  if (sync_tree(fd) != 0) return -1;
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // File systems that cannot empty a drive's cache on request (network
  // shares, some external drives) refuse the command itself: the fsync()
  // calls above are then the most there is. Any other failure is a write
  // error, and is reported.
  if (errno == ENOTSUP || errno == ENOTTY || errno == EINVAL) return 0;
  return -1;
}

void start_writeback(int) noexcept {}

}  // namespace shell::platform
