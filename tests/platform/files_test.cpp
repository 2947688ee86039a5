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
  // Read-only files too, which the temporary folder's own removal leaves on
  // Windows.
  void TearDown() override { EXPECT_TRUE(shell::platform::remove_tree(folder())); }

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

bool read_only(const fs::path& file) {
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return (fs::symlink_status(file).permissions() & write) == fs::perms::none;
}

// The calls an install makes: folders and files by relative name, the
// exclusive create of a read-only file, and a hard link from another folder
// of a read-only file whose bytes match.
TEST_P(Names, OpenFolderBuildsATreeAndLinksUnchangedFiles) {
  fs::create_directories(in_folder("新版"));
  fs::create_directories(in_folder("舊版/子"));
  const OpenFolder old(in_folder("舊版"));
  const OpenFolder fresh(in_folder("新版"));
  for (const char* name : {"子/模組.py", "子/空.py"}) {
    shell::platform::OutputFile out = old.create_file(name);
    if (std::string_view(name) == "子/模組.py") out.write(AWKWARD, "write");
    out.finish("finish");
  }
  // As an install older than read-only files left it.
  write_bytes(in_folder("舊版") / utf8_path("子/可寫.py"), AWKWARD);

  fresh.create_folder("子");
  EXPECT_THROW(fresh.create_folder("子"), std::system_error);
  {
    shell::platform::OutputFile out = fresh.create_file("子/新.txt");
    out.write("new ", "write");
    out.write(AWKWARD, "write");
    out.finish("finish");
  }
  EXPECT_EQ(read_bytes(in_folder("新版") / utf8_path("子/新.txt")), "new " + AWKWARD);
  EXPECT_TRUE(read_only(in_folder("新版") / utf8_path("子/新.txt")));
  EXPECT_THROW(fresh.create_file("子/新.txt"), std::system_error) << "never replaces a file";

  std::string seen;
  auto same_as = [&seen](std::string_view expected) {
    seen.clear();
    return [&seen, expected](std::string_view bytes) {
      const bool same = expected.substr(seen.size()).starts_with(bytes);
      seen += bytes;
      return same;
    };
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string_view bytes;
    const char* why;
  };
  const std::string other = "x" + AWKWARD.substr(1);
  const Case refused[] = {
      {"子/模組.py", AWKWARD.size() - 1, AWKWARD, "the size is checked"},
      {"子/模組.py", AWKWARD.size(), other, "the bytes are checked"},
      {"子", 0, "", "a folder is not a file"},
      {"子/沒有.py", 0, "", "a missing file"},
      {"子/可寫.py", AWKWARD.size(), AWKWARD, "a writable file is never shared"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(fresh.link_same_file(old, c.name, c.size, same_as(c.bytes)));
    if (std::string_view(c.name) != "子") {  // made above, as a folder
      EXPECT_FALSE(fs::exists(fs::symlink_status(in_folder("新版") / utf8_path(c.name))))
          << "nothing is created";
    }
  }
  EXPECT_EQ(seen.size(), 0u) << "a writable file is not even read";

  ASSERT_TRUE(fresh.link_same_file(old, "子/模組.py", AWKWARD.size(), same_as(AWKWARD)));
  EXPECT_EQ(seen, AWKWARD);
  ASSERT_TRUE(fresh.link_same_file(old, "子/空.py", 0, same_as("")));
  for (const char* name : {"子/模組.py", "子/空.py"}) {
    EXPECT_TRUE(
        fs::equivalent(in_folder("新版") / utf8_path(name), in_folder("舊版") / utf8_path(name)));
  }
  EXPECT_FALSE(fresh.link_same_file(old, "子/模組.py", AWKWARD.size(), same_as(AWKWARD)))
      << "the name is taken now";
  fresh.flush_file_system("flush");
}

// The name is linked once its file has been read: a file renamed over it
// while it is read must not be linked in its stead. POSIX allows that
// rename and the link is taken back; Windows refuses it while the file is
// open, and the file read is linked.
TEST_P(Names, LinksOnlyTheFileItRead) {
  fs::create_directories(in_folder("old"));
  fs::create_directories(in_folder("new"));
  const OpenFolder old(in_folder("old"));
  const OpenFolder fresh(in_folder("new"));
  for (const char* name : {"a.py", "intruder"}) {
    shell::platform::OutputFile out = old.create_file(name);
    out.write(std::string_view(name) == "a.py" ? "verified" : "intruder", "write");
    out.finish("finish");
  }
  bool swapped = false;
  const bool linked = fresh.link_same_file(old, "a.py", 8, [&](std::string_view bytes) {
    std::error_code ec;
    fs::rename(in_folder("old") / "intruder", in_folder("old") / "a.py", ec);
    swapped = !ec;
    return bytes == "verified";
  });
  EXPECT_EQ(read_bytes(in_folder("old") / "a.py"), swapped ? "intruder" : "verified")
      << "the swap happened as reported";
  EXPECT_EQ(linked, !swapped);
  if (linked) EXPECT_EQ(read_bytes(in_folder("new") / "a.py"), "verified");
  else EXPECT_FALSE(fs::exists(fs::symlink_status(in_folder("new") / "a.py")));
}

// What a created file is afterwards: read-only, yet deleted with its tree,
// whole or as a single file.
TEST_P(Names, TreesOfReadOnlyFilesAreRemoved) {
  fs::create_directories(in_folder("tree"));
  const OpenFolder tree(in_folder("tree"));
  tree.create_folder("子");
  tree.create_folder("子/孫");
  for (const char* name : {"子/a", "子/孫/b", ".verified", "single"}) {
    shell::platform::OutputFile out = tree.create_file(name);
    out.write(name, "write");
    out.finish("finish");
    EXPECT_TRUE(read_only(in_folder("tree") / utf8_path(name))) << name;
  }
  write_bytes(in_folder("tree") / "writable", "w");

  EXPECT_TRUE(shell::platform::remove_tree(in_folder("tree") / "single"));
  EXPECT_FALSE(fs::exists(in_folder("tree") / "single"));
  EXPECT_TRUE(fs::exists(in_folder("tree") / ".verified"));
  EXPECT_TRUE(shell::platform::remove_tree(in_folder("tree")));
  EXPECT_FALSE(fs::exists(in_folder("tree")));
  EXPECT_TRUE(shell::platform::remove_tree(in_folder("tree"))) << "nothing left is success";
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
