// The record of the highest accepted signing-key version: how it reads, that
// it only rises, and that a kill at any moment leaves the old or the new
// value, never a damaged file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "kill_writer.h"
#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using shell::bundles::KEY_VERSION_FILE;
using shell::bundles::Store;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The log's WARNING records while the guard lives.
class Warnings {
 public:
  // The guard must go before the folder that holds its log file. Tests declare it after their
  // TempFolder, because locals are destroyed in reverse order.
  explicit Warnings(const fs::path& folder) : _file(folder / "log.txt") {
    shell::log::attach_file(_file);
  }
  ~Warnings() { shell::log::detach(); }
  int count() const {
    std::ifstream in(_file);
    int n = 0;
    // Adds 1 per matching line, however often the word occurs in it. A log file that does not
    // exist yet counts as 0.
    for (std::string line; std::getline(in, line);) n += line.find("WARNING") != std::string::npos;
    return n;
  }

 private:
  fs::path _file;
};

TEST(KeyRecord, ReadsWhatWasWrittenAndCountsAnythingElseAsZero) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    long long value;
    bool warns;
  };
  // The row of twenty nines is beyond a 64-bit integer, whose maximum has 19 digits. A missing
  // file also reads as 0 but, unlike a damaged one, without a warning.
  const Case cases[] = {
      {"missing", nullptr, 0, false},
      {"written by the shell", "3", 3, false},
      {"with a line end a person added", "7\n", 7, false},
      {"largest version", "2147483647", 2147483647, false},
      {"empty", "", 0, true},
      {"not a number", "three", 0, true},
      {"negative", "-3", 0, true},
      {"with a fraction", "3.5", 0, true},
      {"more digits than fit", "99999999999999999999", 0, true},
      {"larger than any record", "11111111111111111111111111111111111111", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Warnings warnings(folder.path());
    const Store store(folder.path() / "bundles", "1.0.0");
    if (c.bytes != nullptr) write_bytes(folder.path() / "bundles" / KEY_VERSION_FILE, c.bytes);
    EXPECT_EQ(store.accepted_key_version(), c.value);
    EXPECT_EQ(warnings.count(), c.warns ? 1 : 0);
  }
}

TEST(KeyRecord, AFolderInItsPlaceCountsAsZeroWithAWarning) {
  TempFolder folder;
  Warnings warnings(folder.path());
  const Store store(folder.path() / "bundles", "1.0.0");
  fs::create_directories(folder.path() / "bundles" / KEY_VERSION_FILE);
  EXPECT_EQ(store.accepted_key_version(), 0);
  EXPECT_EQ(warnings.count(), 1);
}

TEST(KeyRecord, OnlyEverRises) {
  TempFolder folder;
  const Store store(folder.path() / "bundles", "1.0.0");
  const fs::path file = folder.path() / "bundles" / KEY_VERSION_FILE;
  store.accept_key_version(2);
  EXPECT_EQ(read_bytes(file), "2");
  store.accept_key_version(5);
  EXPECT_EQ(read_bytes(file), "5");
  // Lower than the recorded 5, so the call must leave the file's bytes as they are.
  store.accept_key_version(3);
  EXPECT_EQ(read_bytes(file), "5");
  EXPECT_EQ(store.accepted_key_version(), 5);
  EXPECT_FALSE(fs::exists(folder.path() / "bundles" / (std::string(KEY_VERSION_FILE) + ".tmp")));
}

// A damaged record counts as 0, so the next accepted key writes it afresh.
TEST(KeyRecord, ADamagedRecordIsReplacedByTheNextAcceptedVersion) {
  TempFolder folder;
  const Store store(folder.path() / "bundles", "1.0.0");
  const fs::path file = folder.path() / "bundles" / KEY_VERSION_FILE;
  write_bytes(file, "garbage");
  Warnings warnings(folder.path());
  // The garbage reads as 0, so even 1, the smallest raise, is higher and gets written.
  store.accept_key_version(1);
  EXPECT_EQ(read_bytes(file), "1");
}

TEST(KeyRecord, SurvivesKillsAtRandomMoments) {
  TempFolder folder(store_test::kill_test_parent());
  const fs::path root = folder.path() / "bundles";
  const fs::path file = root / KEY_VERSION_FILE;
  // Printed with each failure of the checks below, so that the same waits can be drawn again;
  // where a kill lands still depends on scheduling.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr int KILLS = 200;
  int mid_sequence = 0;

  for (int round = 0; round < KILLS; ++round) {
    // The writer counts from 1 in every round, so a record left by the last round would hold back
    // its first raises and break the check below. Only the record goes: whatever else a kill left
    // in the folder stays for the next writer to cope with.
    fs::remove(file);
    long long announced = 0;
    store_test::kill_writer_at_random(KEY_WRITER, root, random, announced);
    // A fatal assertion in the helper returns only from the helper, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    if (announced >= 2) ++mid_sequence;

    // Before the first raise there is no file: it reads as 0.
    const Store store(root, "0.0.1");
    const long long value = store.accepted_key_version();
    // Each raise is announced before it is made: killed after announcing 4, the writer leaves 3 or
    // 4.
    ASSERT_TRUE(value == announced - 1 || value == announced)
        << "round " << round << ", raise " << announced << ", seed " << seed << ", file holds '"
        << (fs::exists(file) ? read_bytes(file) : "<none>") << "'";
    // With 1 announced, a damaged file would pass the check above, since it reads as 0. Comparing
    // the bytes catches it: an empty file is not "0".
    if (fs::exists(file)) {
      ASSERT_EQ(read_bytes(file), std::to_string(value));
    }
  }
  // At least 101 of the 200 kills must come after a complete raise. The helper waits for one to
  // three announcements, so about two thirds of the rounds get there by the draw alone.
  EXPECT_GT(mid_sequence, KILLS / 2) << "seed " << seed;
}

}  // namespace
