// Durable writes, replacement and the append-only file, on every platform,
// with plain and CJK names (on Windows those go through the wide functions).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "shell/platform/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using shell::platform::AppendFile;
using shell::platform::create_private_file;
using shell::platform::replace_file;
using shell::platform::write_file_synced;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::utf8_path;
using testing_support::write_bytes;

// Bytes that a text-mode write would change: line ends, a NUL, a ^Z (the old
// end-of-file mark of Windows text files), and UTF-8 text.
const std::string AWKWARD("line\nnext\r\n\0\x1A\xFF end \xE5\x95\x9F\xE5\x8B\x95", 27);

// Folder and file names the files must be reachable by.
class Names : public testing::TestWithParam<const char*> {
 protected:
  fs::path folder() const { return _temp.path() / utf8_path(GetParam()); }
  fs::path in_folder(const char* name) const { return folder() / utf8_path(name); }
  void SetUp() override { fs::create_directories(folder()); }

 private:
  TempFolder _temp;
};

INSTANTIATE_TEST_SUITE_P(Files, Names,
                         testing::Values("plain", "啟動器 資料", "Ünïcødé-名前"));

TEST_P(Names, SyncedWriteHoldsExactlyTheBytes) {
  const fs::path file = in_folder("狀態.json");
  write_file_synced(file, AWKWARD);
  EXPECT_EQ(read_bytes(file), AWKWARD);

  // An existing file is emptied first: a shorter text leaves no tail behind.
  write_file_synced(file, "short");
  EXPECT_EQ(read_bytes(file), "short");
}

TEST_P(Names, ReplaceTakesThePlaceOfAnExistingFile) {
  const fs::path target = in_folder("state.json");
  const fs::path fresh = in_folder("state.json.tmp");
  write_bytes(target, "old text");
  write_file_synced(fresh, AWKWARD);

  replace_file(fresh, target);
  EXPECT_EQ(read_bytes(target), AWKWARD);
  EXPECT_FALSE(fs::exists(fresh));

  // And again, over the file it just put in place.
  write_file_synced(fresh, "third");
  replace_file(fresh, target);
  EXPECT_EQ(read_bytes(target), "third");
}

TEST_P(Names, ReplaceWithoutSourceFailsAndKeepsTheTarget) {
  const fs::path target = in_folder("state.json");
  write_bytes(target, "kept");
  EXPECT_THROW(replace_file(in_folder("missing.tmp"), target), std::system_error);
  EXPECT_EQ(read_bytes(target), "kept");
}

TEST_P(Names, PrivateFileIsCreatedOnceAndNeverReplaced) {
  const fs::path file = in_folder("金鑰.pem");
  create_private_file(file, AWKWARD);
  EXPECT_EQ(read_bytes(file), AWKWARD);

  // A second creation is refused as "exists", and the first text stays whole.
  try {
    create_private_file(file, "other");
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
  }
  EXPECT_EQ(read_bytes(file), AWKWARD);
}

TEST_P(Names, AppendFileOnlyEverAddsAtTheEnd) {
  const fs::path file = in_folder("記錄.log");
  write_bytes(file, "earlier run\n");
  {
    // Two handles on one file, as two processes sharing a log would have:
    // neither overwrites what the other wrote.
    AppendFile first(file);
    AppendFile second(file);
    EXPECT_TRUE(first.append("one\n"));
    EXPECT_TRUE(second.append("two\n"));
    EXPECT_TRUE(first.append(AWKWARD));

    AppendFile moved(std::move(first));
    EXPECT_TRUE(moved.append("three\n"));
  }
  EXPECT_EQ(read_bytes(file), "earlier run\none\ntwo\n" + AWKWARD + "three\n");
}

TEST(Files, AppendFileInAMissingFolderIsAnError) {
  TempFolder temp;
  EXPECT_THROW(AppendFile(temp.path() / "missing" / "launcher.log"), std::system_error);
}

TEST(Files, SyncedWriteInAMissingFolderIsAnError) {
  TempFolder temp;
  EXPECT_THROW(write_file_synced(temp.path() / "missing" / "state.json.tmp", "x"),
               std::system_error);
}

TEST(Files, PrivateFileInAMissingFolderIsAnErrorOtherThanExists) {
  TempFolder temp;
  try {
    create_private_file(temp.path() / "missing" / "key.pem", "x");
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const std::system_error& error) {
    EXPECT_NE(error.code(), std::errc::file_exists) << error.what();
  }
}

}  // namespace
