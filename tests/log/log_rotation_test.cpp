// The log's bound: a file that would grow past it is renamed to the one
// previous file and a new file starts, every record whole and in its format.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/log/log.h"
#include "shell/platform/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempFolder;

// The numbers of the records in `text`, in order; fails the test on any line
// that is not a whole record of the sink's format.
std::vector<int> record_numbers(const std::string& text) {
  static const std::regex record(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO launcher: record (\d+) x*)");
  std::vector<int> numbers;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, record)) {
      ADD_FAILURE() << "not a whole record: " << line;
      continue;
    }
    numbers.push_back(std::stoi(match[1]));
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a record";
  return numbers;
}

struct RotationCase {
  const char* name;
  std::uint64_t bound;
  std::vector<std::size_t> padding;  // of each record, in the order written
};

TEST(Log, RotatesIntoOnePreviousFileKeepingEveryRecordWhole) {
  const std::vector<RotationCase> cases = {
      {"many small records", 1000, std::vector<std::size_t>(100, 10)},
      {"records that exactly fill the file", 2 * 60, std::vector<std::size_t>(9, 11)},
      {"one record larger than the bound", 300, {10, 10, 10, 800, 10, 10}},
      {"varied sizes", 700, {0, 150, 3, 400, 90, 600, 1, 250, 250, 250, 5}},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder dir;
    const fs::path file = dir.path() / "launcher.log";
    const fs::path previous = dir.path() / "launcher.log.1";
    ASSERT_EQ(shell::log::previous_file(file), previous);
    shell::log::attach_file(file, c.bound);
    std::vector<std::uintmax_t> largest{0, 0};
    int rotations = 0;
    for (std::size_t i = 0; i < c.padding.size(); ++i) {
      const auto before = fs::file_size(file);
      shell::log::info("record " + std::to_string(i) + " " + std::string(c.padding[i], 'x'));
      if (fs::file_size(file) < before) ++rotations;
      largest[0] = std::max(largest[0], fs::file_size(file));
      if (fs::exists(previous)) largest[1] = std::max(largest[1], fs::file_size(previous));
    }
    shell::log::detach();

    const std::vector<int> older = fs::exists(previous) ? record_numbers(read_bytes(previous))
                                                        : std::vector<int>{};
    const std::vector<int> newer = record_numbers(read_bytes(file));
    ASSERT_GT(rotations, 0) << "the case writes more than the bound";
    // The two files hold the newest records, without a gap or a repeat.
    std::vector<int> kept = older;
    kept.insert(kept.end(), newer.begin(), newer.end());
    ASSERT_FALSE(kept.empty());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i], static_cast<int>(c.padding.size() - kept.size() + i));
    }
    // A file passes the bound only by holding one record that alone does.
    for (const fs::path& f : {file, previous}) {
      if (fs::file_size(f) > c.bound) {
        EXPECT_EQ(record_numbers(read_bytes(f)).size(), 1u) << f;
      }
    }
    std::size_t largest_record = 0;
    for (std::size_t p : c.padding) largest_record = std::max(largest_record, p + 60);
    EXPECT_LE(largest[0], std::max<std::uintmax_t>(c.bound, largest_record));
    EXPECT_LE(largest[1], std::max<std::uintmax_t>(c.bound, largest_record));
  }
}

// Another process's handle on the file, as a second start that finds the
// shell running holds it: the rotation renames the file under it (Windows
// too), its records land in the previous file, and it can tell that the
// name has moved on.
TEST(Log, RotatesAFileAnotherHandleHoldsAndThatHandleSeesTheNameMove) {
  const TempFolder dir;
  const fs::path file = dir.path() / "launcher.log";
  shell::log::attach_file(file, 400);
  shell::log::info("record 0 ");
  shell::platform::AppendFile other(file);
  ASSERT_TRUE(other.is_named(file));
  for (int i = 1; i < 8; ++i) shell::log::info("record " + std::to_string(i) + " xxxxxxxxxx");
  ASSERT_TRUE(fs::exists(shell::log::previous_file(file))) << "no rotation happened";
  EXPECT_FALSE(other.is_named(file));
  ASSERT_TRUE(other.append("from the other handle\n"));
  shell::log::info("record 8 ");
  shell::log::detach();

  const std::string older = read_bytes(shell::log::previous_file(file));
  EXPECT_TRUE(older.ends_with("from the other handle\n")) << older;
  EXPECT_EQ(read_bytes(file).find("other handle"), std::string::npos);
  EXPECT_NE(read_bytes(file).find("record 8"), std::string::npos);
}

// A process that follows the name after another one rotated: the records it
// writes next go to the new file, and it never renames the new file away
// over the previous one.
TEST(Log, FollowsTheNameWhenAnotherProcessRotated) {
  const TempFolder dir;
  const fs::path file = dir.path() / "launcher.log";
  shell::log::attach_file(file, 10000);
  shell::log::info("record 0 ");
  // What another process's rotation does to the name.
  shell::platform::replace_file(file, shell::log::previous_file(file));
  shell::platform::AppendFile(file).append("");
  shell::log::info("record 1 ");
  shell::log::detach();
  EXPECT_EQ(record_numbers(read_bytes(shell::log::previous_file(file))), std::vector<int>{0});
  EXPECT_EQ(record_numbers(read_bytes(file)), std::vector<int>{1});
}

}  // namespace
