#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "tests/support/temp_folder.h"
#include "shell/platform/lock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell::platform::acquire_lock;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Runs `body` in a forked process, which has its own open file and so
// competes for the lock like a second shell; returns its exit status.
int in_other_process(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 3;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int GRANTED = 1, REFUSED = 0;

int try_lock(const fs::path& folder) { return acquire_lock(folder) ? GRANTED : REFUSED; }

TEST(Lock, SecondProcessIsRefusedWhileTheFirstHoldsIt) {
  TempFolder folder;
  auto held = acquire_lock(folder.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(in_other_process([&] { return try_lock(folder.path()); }), REFUSED);
  EXPECT_EQ(in_other_process([&] { return try_lock(folder.path()); }), REFUSED);
  held.reset();
  EXPECT_EQ(in_other_process([&] { return try_lock(folder.path()); }), GRANTED);
}

TEST(Lock, HolderKilledLeavesTheLockFree) {
  TempFolder folder;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = acquire_lock(folder.path());
    const char answer = lock ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_FALSE(acquire_lock(folder.path()));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(acquire_lock(folder.path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Lock, LockFileIsNeverWritten) {
  TempFolder folder;
  const fs::path file = folder.path() / "launcher.lock";
  {
    auto lock = acquire_lock(folder.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(fs::file_size(file), 0u);  // created empty

  // A file left by an earlier run, whatever it holds, neither blocks the
  // lock nor gets emptied or rewritten.
  const std::string leftover("from an earlier run\n\0\xFF", 22);
  write_bytes(file, leftover);
  {
    auto lock = acquire_lock(folder.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(in_other_process([&] { return try_lock(folder.path()); }), REFUSED);
    EXPECT_EQ(read_bytes(file), leftover);
  }
  EXPECT_EQ(read_bytes(file), leftover);
}

TEST(Lock, ChildProgramsDoNotInheritIt) {
  TempFolder folder;
  auto lock = acquire_lock(folder.path());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);

  // A program started by the shell outlives the handle; had it inherited the
  // descriptor it would still hold the lock.
  pid_t sleeper;
  char* args[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, args, environ), 0);
  lock.reset();
  EXPECT_EQ(in_other_process([&] { return try_lock(folder.path()); }), GRANTED);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(Lock, OpenFailureIsAnError) {
  TempFolder folder;
  EXPECT_THROW(acquire_lock(folder.path() / "missing"), std::system_error);
}

}  // namespace
