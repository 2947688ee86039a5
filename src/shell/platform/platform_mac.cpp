// macOS: Application Support, the loader's own record of the executable,
// libproc for the parent process, `open` for URLs.

#include "shell/platform/platform.h"

#include "shell/application.h"

#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/platform/posix_home.h"
#include "shell/platform/posix_process.h"

extern char** environ;

namespace shell::platform {

std::filesystem::path data_folder() {
  return home_folder() / "Library" / "Application Support" / APPLICATION_DATA_FOLDER;
}

std::filesystem::path cache_folder() {
  return home_folder() / "Library" / "Caches" / APPLICATION_DATA_FOLDER;
}

std::string os_name() { return "mac"; }

// The loader's path may name a symbolic link or hold "..": canonical() gives
// the file itself, beside which the packaged resources lie.
std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                            "cannot find the shell's executable");
  }
  std::error_code ec;
  auto exe = std::filesystem::canonical(buffer.data(), ec);
  if (ec) throw std::system_error(ec, "cannot find the shell's executable");
  return exe;
}

bool parent_runs(const std::filesystem::path& executable) noexcept {
  try {
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    if (::proc_pidpath(::getppid(), path, sizeof path) <= 0) return false;
    std::error_code ec;
    const bool same = std::filesystem::equivalent(path, executable, ec);
    return !ec && same;
  } catch (...) {
    return false;
  }
}

// macOS names only the calling thread, and keeps up to 63 bytes.
void set_thread_name(const char* name) noexcept { ::pthread_setname_np(name); }

// `open -u` hands the URL to whichever application claims its scheme; it is
// started directly, so nothing in the URL is interpreted by a shell.
void open_in_browser(const std::string& url) {
  if (url.empty() || url.front() == '-') throw std::runtime_error("不是網址：" + url);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/usr/bin/open"), const_cast<char*>("-u"),
                  const_cast<char*>(url.c_str()), nullptr};
  const int err = ::posix_spawn(&pid, "/usr/bin/open", nullptr, nullptr, argv, environ);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start open");
  std::thread([pid] {
    set_thread_name("open-url");
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// macOS has no pipe2: the flag is set right after. A process another thread
// starts in that instant would inherit the write end, which only delays the
// starter until that process ends.
int open_exec_pipe(int fds[2]) noexcept {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

// macOS has no close_range; its limit on descriptors is small by default
// (256 or a few thousand), so closing each number up to it is cheap.
void close_descriptors_from(int lowest, int keep) noexcept {
  rlimit limit{};
  int last = 10239;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 1'000'000) {
    last = static_cast<int>(limit.rlim_cur) - 1;
  }
  for (int fd = lowest; fd <= last; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace shell::platform
