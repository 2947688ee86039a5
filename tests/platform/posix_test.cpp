// Process facts, thread names and the URL opener on POSIX systems.

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
