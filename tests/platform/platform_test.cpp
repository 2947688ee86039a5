// Facts about the operating system, on every platform.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "shell/platform/platform.h"

namespace sample {
struct Fault {};
}  // namespace sample

namespace {

namespace fs = std::filesystem;
namespace platform = shell::platform;

TEST(Platform, ExecutablePathNamesThisProgram) {
  const fs::path exe = platform::executable_path();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
  EXPECT_EQ(exe.stem(), "platform_tests");
}

TEST(Platform, ParentIsNotThisProgram) {
  // ctest (or a shell, or wine's loader) started this test, not the test
  // program itself.
  EXPECT_FALSE(platform::parent_runs(platform::executable_path()));
  EXPECT_FALSE(platform::parent_runs("no such file"));
}

TEST(Platform, DataFolderIsTheShellsOwnFolderInsideAnAbsoluteOne) {
  const fs::path folder = platform::data_folder();
  EXPECT_TRUE(folder.is_absolute()) << folder;
  EXPECT_EQ(folder.filename(), "Korvalin");
}

TEST(Platform, CacheFolderIsTheShellsOwnAndNeverTheDataFolder) {
  const fs::path folder = platform::cache_folder();
  EXPECT_TRUE(folder.is_absolute()) << folder;
  EXPECT_NE(folder, platform::data_folder());
#ifdef __linux__
  // The XDG variable when set and not empty, else ~/.cache.
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string restore = saved ? saved : "";
  const fs::path home = std::getenv("HOME");
  const struct {
    const char* value;  // nullptr: unset
    fs::path expected;
  } cases[] = {
      {"/tmp/xdg-cache", "/tmp/xdg-cache/Korvalin"},
      {"", home / ".cache" / "Korvalin"},
      {nullptr, home / ".cache" / "Korvalin"},
  };
  for (const auto& c : cases) {
    c.value ? setenv("XDG_CACHE_HOME", c.value, 1) : unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(platform::cache_folder(), c.expected) << (c.value ? c.value : "(unset)");
  }
  saved ? setenv("XDG_CACHE_HOME", restore.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
#endif
}

TEST(Platform, OsNameIsOneTheServerKnows) {
  const std::string name = platform::os_name();
  EXPECT_TRUE(name == "win" || name == "mac") << name;
}

TEST(Platform, LocalTimeIsACalendarTime) {
  // 2026-07-01 12:00 UTC is that day in every time zone (UTC-12 to UTC+14).
  const std::tm local = platform::local_time(1782907200);
  EXPECT_EQ(local.tm_year, 126);
  EXPECT_EQ(local.tm_mon, 6);
  EXPECT_EQ(local.tm_mday, 1);
}

TEST(Platform, MonotonicMicrosecondsAreTheSteadyClockOthersRead) {
  // The benchmarks compare this clock with readings taken in another process
  // (Python's time.monotonic): it must be the system's monotonic clock, not
  // wall time or this process's CPU time. A millisecond of slack covers the
  // two libraries' rounding.
  const auto steady = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const long long before = steady();
  const long long now = platform::monotonic_microseconds();
  const long long after = steady();
  EXPECT_GE(now, before - 1000);
  EXPECT_LE(now, after + 1000);
}

TEST(Platform, TypeNamesAreReadable) {
  EXPECT_EQ(platform::type_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(platform::type_name(typeid(sample::Fault)), "sample::Fault");
  EXPECT_EQ(platform::type_name(typeid(sample::Fault*)), "sample::Fault*");
}

TEST(Platform, OpeningSomethingThatIsNoUrlIsRefused) {
  EXPECT_THROW(platform::open_in_browser(""), std::runtime_error);
  EXPECT_THROW(platform::open_in_browser("--help"), std::runtime_error);
}

}  // namespace
