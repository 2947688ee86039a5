// Durable writes, replacement and the append-only file, on every platform,
// with plain and CJK names (on Windows those go through the wide functions).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <system_error>

#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using shell::platform::AppendFile;
using shell::platform::create_private_file;
using shell::platform::MappedFile;
using shell::platform::OpenFolder;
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

INSTANTIATE_TEST_SUITE_P(Files, Names, testing::Values("plain", "啟動器 資料", "Ünïcødé-名前"));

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

TEST_P(Names, MappedFileShowsExactlyTheBytesAndOutlivesItsMove) {
  const fs::path file = in_folder("封存.zip");
  write_bytes(file, AWKWARD);
  std::optional<MappedFile> mapped = MappedFile::open(file, AWKWARD.size());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes(), AWKWARD);
  MappedFile moved = std::move(*mapped);
  mapped.reset();
  EXPECT_EQ(moved.bytes(), AWKWARD);
}

TEST(Files, MappedFileIsOnlyARegularFileWithinTheLimit) {
  TempFolder temp;
  write_bytes(temp.path() / "ten", "0123456789");
  write_bytes(temp.path() / "empty", "");
  fs::create_directories(temp.path() / "folder");
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789"},      {"ten", 9, std::nullopt},        {"empty", 0, ""},
      {"folder", 1000, std::nullopt}, {"missing", 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.limit));
    const auto mapped = MappedFile::open(temp.path() / c.name, c.limit);
    ASSERT_EQ(mapped.has_value(), c.bytes.has_value());
    if (mapped) {
      EXPECT_EQ(mapped->bytes(), *c.bytes);
    }
  }
}

// A file assembled out of order: bytes placed past the end leave a gap of
// zeros, placing does not move where write() continues, and a placement
// over written bytes replaces them.
TEST(Files, WriteAtPlacesBytesWithoutMovingTheWritePosition) {
  TempFolder temp;
  const OpenFolder folder(temp.path());
  {
    shell::platform::OutputFile out = folder.create_file("assembled");
    out.write("abc", "write");
    out.write_at(10, "xyz", "write_at");
    out.write("def", "write");
    out.write_at(1, "B", "write_at");
    out.close("close");
  }
  EXPECT_EQ(read_bytes(temp.path() / "assembled"), std::string("aBcdef\0\0\0\0xyz", 13));
}

// The calls an install makes: folders and files by relative name, the
// exclusive create, a hard link from another folder, a read of a file of
// known size.
TEST_P(Names, OpenFolderBuildsATreeAndLinksUnchangedFiles) {
  fs::create_directories(in_folder("新版"));
  fs::create_directories(in_folder("舊版/子"));
  write_bytes(in_folder("舊版") / utf8_path("子/模組.py"), AWKWARD);
  const OpenFolder old(in_folder("舊版"));
  const OpenFolder fresh(in_folder("新版"));

  fresh.create_folder("子");
  EXPECT_THROW(fresh.create_folder("子"), std::system_error);
  {
    shell::platform::OutputFile out = fresh.create_file("子/新.txt");
    out.write("new ", "write");
    out.write(AWKWARD, "write");
    out.finish("finish");
  }
  EXPECT_EQ(read_bytes(in_folder("新版") / utf8_path("子/新.txt")), "new " + AWKWARD);
  EXPECT_THROW(fresh.create_file("子/新.txt"), std::system_error) << "never replaces a file";

  std::string seen;
  auto collect = [&seen](std::string_view bytes) { seen += bytes; };
  EXPECT_TRUE(old.read_file("子/模組.py", AWKWARD.size(), collect));
  EXPECT_EQ(seen, AWKWARD);
  EXPECT_FALSE(old.read_file("子/模組.py", AWKWARD.size() - 1, collect)) << "size is checked";
  EXPECT_FALSE(old.read_file("子", 0, collect)) << "a folder is not a file";
  EXPECT_FALSE(old.read_file("子/沒有.py", 0, collect));

  ASSERT_TRUE(fresh.link_file(old, "子/模組.py"));
  EXPECT_TRUE(fs::equivalent(in_folder("新版") / utf8_path("子/模組.py"),
                             in_folder("舊版") / utf8_path("子/模組.py")));
  EXPECT_FALSE(fresh.link_file(old, "子/模組.py")) << "the name is taken now";
  EXPECT_FALSE(fresh.link_file(old, "子/沒有.py"));
  fresh.flush_file_system("flush");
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
