// What Linux and macOS share: the home folder, the local time and starting a
// detached process.

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "shell/platform/platform.h"
#include "shell/platform/posix_home.h"
#include "shell/platform/posix_process.h"

extern char** environ;

namespace shell::platform {

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      throw std::runtime_error("找不到使用者的資料夾");
    }
    home = entry->pw_dir;
  }
  return home;
}

std::tm local_time(std::time_t time) noexcept {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

long long monotonic_microseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace {

// Tells the starter why the child could not go on, then ends the child. Only
// async-signal-safe calls: see close_descriptors_from.
[[noreturn]] void report_and_exit(int pipe, int error) noexcept {
  while (::write(pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The new program starts as a fresh one would: no blocked signals, and none
// ignored (an ignored SIGPIPE, as an embedded interpreter sets it, would
// otherwise carry over through exec).
void reset_signals() noexcept {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &fallback, nullptr);
  }
}

}  // namespace

// Two forks: the first child starts a session of its own and forks the
// grandchild, then ends at once, so the starter reaps it here and nobody ever
// has to wait for the grandchild, which init adopts. Everything the children
// need is prepared before the first fork; after it only async-signal-safe
// calls run. The grandchild holds the write end of a pipe that closes on
// exec: end of file before any bytes means the exec succeeded.
void start_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments) {
  const std::string program = executable.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (open_exec_pipe(fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "無法啟動 " + program);
  }
  const int read_end = fds[0], write_end = fds[1];

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(read_end);
    ::close(write_end);
    throw std::system_error(error, std::generic_category(), "無法啟動 " + program);
  }
  if (child == 0) {
    ::close(read_end);
    if (::setsid() < 0) report_and_exit(write_end, errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(write_end, errno);
    if (grandchild > 0) ::_exit(0);
    close_descriptors_from(STDERR_FILENO + 1, write_end);
    reset_signals();
    ::execve(program.c_str(), argv.data(), environ);
    report_and_exit(write_end, errno);
  }

  ::close(write_end);
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(read_end, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(read_end);
  // ECHILD when the application lets children be reaped automatically.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof error) {
    throw std::system_error(error, std::generic_category(), "無法啟動 " + program);
  }
}

}  // namespace shell::platform
