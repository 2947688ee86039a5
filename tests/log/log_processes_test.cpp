// Two processes appending to one log at once, each rotating when the file
// passes the bound: no record is lost, repeated or broken. POSIX only (fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "shell/log/log.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempFolder;

constexpr int RECORDS = 60;  // per process and round
constexpr std::uint64_t BOUND = 6000;

void write_records(const fs::path& file, const std::string& who) {
  // Each process opens the file itself, as a second shell does: a lock
  // inherited through fork would be the parent's own.
  shell::log::attach_file(file, BOUND);
  for (int i = 0; i < RECORDS; ++i) shell::log::info(who + " " + std::to_string(i) + " padding");
  shell::log::detach();
}

TEST(Log, TwoProcessesRotatingOneFileLoseNoRecord) {
  int rounds_with_rotation = 0;
  // Many short rounds: both processes pass the bound at about the same
  // moment, which is where two rotations could undo each other.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const TempFolder dir;
    const fs::path file = dir.path() / "launcher.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      write_records(file, "child");
      _exit(0);
    }
    write_records(file, "parent");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Two processes' records fit in the two files (2 x 60 x about 50 bytes
    // against a bound of 6000): every one of them must be there, once.
    const fs::path previous = shell::log::previous_file(file);
    if (fs::exists(previous)) ++rounds_with_rotation;
    std::multiset<std::string> seen;
    for (const fs::path& f : {previous, file}) {
      if (!fs::exists(f)) continue;
      std::istringstream lines(read_bytes(f));
      std::string line;
      while (std::getline(lines, line)) {
        const auto at = line.find(" INFO launcher: ");
        ASSERT_NE(at, std::string::npos) << "a broken record: " << line;
        seen.insert(line.substr(at + 16));
      }
    }
    EXPECT_EQ(seen.size(), 2u * RECORDS);
    for (const char* who : {"parent", "child"}) {
      for (int i = 0; i < RECORDS; ++i) {
        EXPECT_EQ(seen.count(std::string(who) + " " + std::to_string(i) + " padding"), 1u)
            << who << " " << i;
      }
    }
  }
  EXPECT_GT(rounds_with_rotation, 0) << "the rounds never passed the bound";
}

}  // namespace
