// Linux: the XDG data folder, /proc for process facts, xdg-open for URLs.

#include "shell/platform/platform.h"

#include "shell/application.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "shell/platform/posix_home.h"
#include "shell/platform/posix_process.h"

extern char** environ;

namespace shell::platform {

std::filesystem::path data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / APPLICATION_DATA_FOLDER;
  return home_folder() / ".local" / "share" / APPLICATION_DATA_FOLDER;
}

std::filesystem::path cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / APPLICATION_DATA_FOLDER;
  return home_folder() / ".cache" / APPLICATION_DATA_FOLDER;
}

// The update service knows two platforms; every non-Windows build reports "mac".
std::string os_name() { return "mac"; }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the shell's executable");
  return exe;
}

bool parent_runs(const std::filesystem::path& executable) noexcept {
  try {
    std::error_code ec;
    const auto parent =
        std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec);
    if (ec) return false;
    const bool same = std::filesystem::equivalent(parent, executable, ec);
    return !ec && same;
  } catch (...) {
    return false;
  }
}

void set_thread_name(const char* name) noexcept {
  // The kernel keeps 15 bytes and refuses longer names outright.
  char cut[16] = {};
  std::string_view(name).copy(cut, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

// xdg-open picks the desktop's own way of opening a URL. It is started
// directly, never through a shell, so nothing in the URL is interpreted.
// It may run as long as the browser it starts, so a detached thread waits
// for it: the shell neither blocks nor leaves a zombie behind.
void open_in_browser(const std::string& url) {
  // A leading dash would read as one of xdg-open's options.
  if (url.empty() || url.front() == '-') throw std::runtime_error("不是網址：" + url);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  const int err = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "cannot start xdg-open");
  }
  std::thread([pid] {
    set_thread_name("open-url");
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int open_exec_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC); }

namespace {

// Closes [from, to], both inclusive; nothing when the range is empty.
void close_range_of(unsigned from, unsigned to) noexcept {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  // Kernels before 5.9 lack close_range: close one by one up to the limit on
  // descriptors, which bounds every number this process can hold.
  rlimit limit{};
  unsigned last = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<unsigned>(limit.rlim_cur) - 1;
  }
  for (unsigned fd = from; fd <= to && fd <= last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void close_descriptors_from(int lowest, int keep) noexcept {
  const unsigned first = static_cast<unsigned>(lowest);
  if (keep < lowest) {
    close_range_of(first, ~0U);
    return;
  }
  if (keep > lowest) close_range_of(first, static_cast<unsigned>(keep) - 1);
  close_range_of(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace shell::platform
