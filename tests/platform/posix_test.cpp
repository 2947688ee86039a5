// Process facts, thread names and the URL opener on POSIX systems.

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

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
                "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record().string() + ".part\"\n"
                "mv \"" + record().string() + ".part\" \"" + record().string() + "\"\n");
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

}  // namespace
