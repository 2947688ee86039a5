// The macOS install flush (flush_mac.cpp), run on Linux: its walk of the tree
// is plain POSIX. fsync() and fcntl() are wrapped at link time
// (-Wl,--wrap), so the test sees every call, in order, and can make one fail;
// F_FULLFSYNC is the stand-in's value, which Linux would refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/platform/posix_io.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Call {
  bool full;  // F_FULLFSYNC, else fsync
  ino_t inode;
};

std::vector<Call> calls;
std::optional<ino_t> fsync_fails_on;
int full_fsync_errno = 0;  // 0: F_FULLFSYNC succeeds

ino_t inode_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_fcntl(int fd, int cmd, ...);

int __wrap_fsync(int fd) {
  calls.push_back({false, inode_of(fd)});
  if (fsync_fails_on && *fsync_fails_on == inode_of(fd)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_fcntl(int fd, int cmd, ...) {
  if (cmd == F_FULLFSYNC) {
    calls.push_back({true, inode_of(fd)});
    if (full_fsync_errno == 0) return 0;
    errno = full_fsync_errno;
    return -1;
  }
  std::va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return __real_fcntl(fd, cmd, arg);
}
}

namespace {

// An install folder with nested folders, an empty one, and what an install
// never creates but the walk must not follow or open: a link to a file
// outside, and a FIFO (opening it for reading without O_NONBLOCK would block).
class MacFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    _top = _temp.path() / "1.0.0.tmp";
    for (const char* folder : {"sub/deeper", "empty"}) fs::create_directories(_top / folder);
    for (const char* file : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"})
      testing_support::write_bytes(_top / file, file);
    testing_support::write_bytes(_temp.path() / "outside.txt", "outside");
    fs::create_symlink(_temp.path() / "outside.txt", _top / "link");
    ASSERT_EQ(::mkfifo((_top / "fifo").c_str(), 0600), 0);
    calls.clear();
    fsync_fails_on.reset();
    full_fsync_errno = 0;
  }

  // Runs the flush on an open descriptor of the top folder; its result and errno.
  std::pair<int, int> flush() const {
    const int fd = ::open(_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    errno = 0;
    const int rc = shell::platform::flush_file_system_of(fd);
    const int error = errno;
    ::close(fd);
    return {rc, error};
  }

  testing_support::TempFolder _temp;
  fs::path _top;
};

// Every file and folder reaches the drive before the flush returns: each is
// fsync'ed, the contents of a folder before the folder that names them, and
// the drive's cache is emptied once, last, through the top folder.
TEST_F(MacFlush, SyncsEveryFileAndFolderBeforeEmptyingTheDriveCacheOnce) {
  for (const int refusal : {0, ENOTSUP, EINVAL}) {
    SCOPED_TRACE(refusal);
    calls.clear();
    full_fsync_errno = refusal;
    EXPECT_EQ(flush().first, 0);  // a refused F_FULLFSYNC leaves the fsyncs standing

    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().full);
    EXPECT_EQ(calls.back().inode, inode_of(_top));
    std::vector<ino_t> synced;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_FALSE(calls[i].full);
      synced.push_back(calls[i].inode);
    }
    const std::set<ino_t> expected = {inode_of(_top),
                                      inode_of(_top / "a.txt"),
                                      inode_of(_top / "sub"),
                                      inode_of(_top / "sub/b.txt"),
                                      inode_of(_top / "sub/deeper"),
                                      inode_of(_top / "sub/deeper/c.txt"),
                                      inode_of(_top / "empty")};
    EXPECT_EQ(std::set<ino_t>(synced.begin(), synced.end()), expected);
    EXPECT_EQ(synced.size(), expected.size());  // nothing twice, nothing else
    auto position = [&](const fs::path& p) {
      return std::find(synced.begin(), synced.end(), inode_of(p)) - synced.begin();
    };
    EXPECT_LT(position(_top / "sub/deeper/c.txt"), position(_top / "sub/deeper"));
    EXPECT_LT(position(_top / "sub/deeper"), position(_top / "sub"));
    EXPECT_LT(position(_top / "sub/b.txt"), position(_top / "sub"));
    EXPECT_EQ(position(_top), static_cast<long>(synced.size()) - 1);
  }
}

// A write error anywhere fails the flush with its errno, so the install
// stops before its rename: a failing fsync deep in the tree ends the walk
// before the cache is emptied, and a drive that fails to empty its cache is
// not mistaken for one that cannot.
TEST_F(MacFlush, ReportsAWriteErrorInsteadOfFallingBack) {
  fsync_fails_on = inode_of(_top / "sub/deeper/c.txt");
  EXPECT_EQ(flush(), std::make_pair(-1, EIO));
  for (const Call& call : calls) EXPECT_FALSE(call.full);

  calls.clear();
  fsync_fails_on.reset();
  full_fsync_errno = EIO;
  EXPECT_EQ(flush(), std::make_pair(-1, EIO));
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().full);
}

}  // namespace
