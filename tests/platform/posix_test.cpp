// Process facts, thread names and the URL opener on POSIX systems.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/files.h"
#include "shell/platform/platform.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

int run(const std::string& program, const std::string& arg = {}) {
  pid_t pid = 0;
  std::vector<char*> args{const_cast<char*>(program.c_str())};
  if (!arg.empty()) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Processes, ParentRunningTheSameExecutableIsRecognised) {
  // The probe starts itself: its child's parent runs the probe.
  EXPECT_EQ(run(PARENT_PROBE), 1);
  // Started from here, the child's parent is this test program.
  EXPECT_EQ(run(PARENT_PROBE, "child"), 0);
}

TEST(Threads, NamesAreSetAndCutToWhatTheSystemKeeps) {
  struct Case {
    const char* given;
    const char* kept;
  };
  const Case cases[] = {
      {"runtime", "runtime"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a name far longer than fifteen", "a name far long"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    std::thread([&] {
      shell::platform::set_thread_name(c.given);
      char name[64] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      seen = name;
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

// How a thread left run_catching_thread_exit, for each way its body can end.
std::atomic<int> exit_handler_runs{0};

TEST(Threads, OnlyTheThreadEndingUnwindReachesTheExitHandler) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int handler_runs;
    bool returned;        // run_catching_thread_exit came back normally
    const char* escaped;  // what a caller's catch saw, or ""
  };
  const Case cases[] = {
      {"body returns", [] {}, 0, true, ""},
      {"body throws", [] { throw std::runtime_error("bundle error"); }, 0, false, "bundle error"},
      // The handler returns here, so the unwind goes on and ends the thread:
      // nothing after the call runs, and no catch of the caller sees it.
      {"thread exits", [] { ::pthread_exit(nullptr); }, 1, false, ""},
  };
  for (const auto& c : cases) {
    exit_handler_runs = 0;
    bool returned = false;
    std::string escaped;
    std::thread([&] {
      try {
        shell::platform::run_catching_thread_exit(c.body, [] { ++exit_handler_runs; });
        returned = true;
      } catch (const std::exception& error) {
        escaped = error.what();
      }
    }).join();
    EXPECT_EQ(exit_handler_runs, c.handler_runs) << c.name;
    EXPECT_EQ(returned, c.returned) << c.name;
    EXPECT_EQ(escaped, c.escaped) << c.name;
  }
}

TEST(Files, PrivateFileIsTheOwnersAloneWhateverTheUmask) {
  TempFolder temp;
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    const fs::path file = temp.path() / ("key-" + std::to_string(mask) + ".pem");
    const mode_t old = ::umask(mask);
    shell::platform::create_private_file(file, "secret");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << mask;
  }
}

TEST(Files, PrivateFileRefusesASymbolicLinkEvenADanglingOne) {
  TempFolder temp;
  const fs::path target = temp.path() / "elsewhere.pem";
  const fs::path link = temp.path() / "key.pem";
  fs::create_symlink(target, link);
  try {
    shell::platform::create_private_file(link, "secret");
    ADD_FAILURE() << "wrote through a symbolic link";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
  }
  EXPECT_FALSE(fs::exists(target));
}

// A stand-in for the desktop's opener, first on PATH, that records its
// arguments; it proves that the URL reaches it whole and uninterpreted.
class Opener : public testing::Test {
 protected:
  void SetUp() override {
    write_bytes(_bin.path() / "xdg-open",
                "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record().string() +
                    ".part\"\n"
                    "mv \"" +
                    record().string() + ".part\" \"" + record().string() + "\"\n");
    fs::permissions(_bin.path() / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    _old_path = path ? path : "";
    ::setenv("PATH", (_bin.path().string() + ":" + _old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", _old_path.c_str(), 1); }

  fs::path record() const { return _bin.path() / "arguments"; }
  std::string recorded() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return fs::exists(record()) ? read_bytes(record()) : "(never started)";
  }

  TempFolder _bin;
  std::string _old_path;
};

TEST_F(Opener, UrlReachesTheOpenerAsOneUninterpretedArgument) {
  const std::string url =
      "https://example.test/a b?q=1&r=$(touch " + (_bin.path() / "pwned").string() + ");`id`'\"";
  shell::platform::open_in_browser(url);
  EXPECT_EQ(recorded(), "1|" + url + "|");
  EXPECT_FALSE(fs::exists(_bin.path() / "pwned"));
}

TEST_F(Opener, MissingOpenerIsAnError) {
  ::setenv("PATH", _bin.path().string().c_str(), 1);
  fs::remove(_bin.path() / "xdg-open");
  EXPECT_THROW(shell::platform::open_in_browser("https://example.test/"), std::runtime_error);
}

// ---- starting a detached process -----------------------------------------

const fs::path DETACHED = DETACHED_PROBE;

// Waits for `file` to appear whole; "(never written)" after 30 s.
std::string wait_for(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(file) ? read_bytes(file) : "(never written)";
}

std::string fact(const std::string& record, const std::string& name) {
  const auto at = record.find("\n" + name + "=");
  const auto start = at == std::string::npos ? record.find(name + "=") : at + 1;
  if (start == std::string::npos) return "(missing)";
  const auto value = start + name.size() + 1;
  return record.substr(value, record.find('\n', value) - value);
}

std::vector<std::string> recorded_arguments(const std::string& record) {
  std::vector<std::string> arguments;
  for (std::size_t at = 0, end; (end = record.find('\0', at)) != std::string::npos; at = end + 1) {
    arguments.push_back(record.substr(at, end - at));
  }
  return arguments;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The restart's situation: a starter that holds a lock through a descriptor
// that does not close on exec (as a library's socket or file might), starts
// its successor and ends. The successor must run with exactly what it was
// given, must not die with its starter or belong to its session, and must not
// keep the starter's lock alive.
TEST(Detached, ChildGetsItsArgumentsAndEnvironmentOutlivesItsStarterAndHoldsNothingOfIt) {
  TempFolder temp;
  const fs::path record = temp.path() / "record", go = temp.path() / "go";
  const fs::path lock_file = temp.path() / "launcher.lock";
  const std::vector<std::string> given = {
      "--flag",       "two words", "",           "quote\"and'apostrophe",
      "$HOME;`id`|*", "中文 參數", "line\nbreak"};
  std::vector<std::string> arguments = {record.string(), go.string()};
  arguments.insert(arguments.end(), given.begin(), given.end());
  ::setenv("KORVALIN_PROBE", "值 with space", 1);

  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    try {
      shell::platform::start_detached(DETACHED, arguments);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::unsetenv("KORVALIN_PROBE");
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no lock, 4: start_detached threw";

  // The probe is still waiting for "go", so it is alive now: had it kept
  // the starter's descriptor, the lock would still be held.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the new process kept the old one's lock";
  ::close(fd);

  write_bytes(go, "");
  const std::string seen = wait_for(record);
  ASSERT_NE(seen, "(never written)") << "the detached process did not outlive its starter";
  EXPECT_EQ(recorded_arguments(seen), given);
  EXPECT_EQ(fact(seen, "env"), "值 with space");
  EXPECT_NE(fact(seen, "sid"), std::to_string(::getsid(0)));
  EXPECT_NE(fact(seen, "pgrp"), std::to_string(::getpgrp()));
  EXPECT_NE(fact(seen, "ppid"), std::to_string(starter));
  EXPECT_NE(fact(seen, "ppid"), std::to_string(::getpid()));
  EXPECT_EQ(fact(seen, "fds"), "0,1,2");
}

// Called from a thread of a process that has others, as the shell does; the
// descriptors open here, with or without close-on-exec, stay here.
TEST(Detached, StartedFromAThreadTheChildInheritsNoDescriptor) {
  TempFolder temp;
  const fs::path record = temp.path() / "record", go = temp.path() / "go";
  write_bytes(go, "");
  const int plain = ::open(go.c_str(), O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string error;
  std::thread([&] {
    try {
      shell::platform::start_detached(DETACHED, {record.string(), go.string()});
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  EXPECT_EQ(error, "");
  const std::string seen = wait_for(record);
  EXPECT_EQ(fact(seen, "fds"), "0,1,2")
      << "held here: " << plain << "," << pipe_fds[0] << "," << pipe_fds[1];
  EXPECT_TRUE(recorded_arguments(seen).empty());
  ::close(plain);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The exec fails in the grandchild, yet the starter learns of it and why,
// and keeps no descriptor of the attempt.
TEST(Detached, ProgramThatCannotRunIsAnErrorWithItsCause) {
  TempFolder temp;
  write_bytes(temp.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  fs::permissions(temp.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(temp.path() / "folder");
  struct Case {
    const char* name;
    std::errc error;
  };
  const Case cases[] = {
      {"missing", std::errc::no_such_file_or_directory},
      {"not-executable", std::errc::permission_denied},
      {"folder", std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const std::size_t before = open_descriptors();
    try {
      shell::platform::start_detached(temp.path() / c.name, {"argument"});
      ADD_FAILURE() << c.name << " started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(c.error)) << c.name << ": " << error.what();
    }
    EXPECT_EQ(open_descriptors(), before) << c.name;
  }
}

}  // namespace
