// Installed files are read-only, so that the running bundle cannot write into
// a file that the next version shares with it by a hard link: the in-place
// write fails, a replacement by rename works and leaves the new version as
// it was verified.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "install_test.h"
#include "zip_builder.h"

namespace {

using namespace installtest;
using shell::bundles::Store;
using ziptest::Entry;

using ReadOnlyInstall = Sandbox;

std::string zip(const std::vector<Entry>& entries) { return ziptest::build(entries); }

// Whether `action` succeeds in a child process that holds no capabilities:
// the tests run as root, whose override of file permissions would make every
// file writable, while a bundle runs as its user.
bool unprivileged(const std::function<bool()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    ::_exit(action() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 2)
    throw std::runtime_error("the unprivileged child did not run");
  return WEXITSTATUS(status) == 0;
}

bool opens_for_writing(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The running bundle's in-place write: open the existing file and overwrite it.
bool write_in_place(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// Its atomic replacement: a new file renamed over the old one.
bool replace_by_rename(const fs::path& file, const std::string& bytes) {
  const fs::path fresh = file.string() + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written && ::rename(fresh.c_str(), file.c_str()) == 0;
}

// Every regular file below `folder`, the marker and the kept archive
// included.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

void expect_read_only_files_in_writable_folders(const fs::path& folder) {
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the top folder stays writable";
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    SCOPED_TRACE(e.path().string());
    if (S_ISDIR(st.st_mode)) EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "folders stay writable";
    else EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u) << "files are read-only";
  }
}

// Over the streaming path's limit, so that both ways of extracting and of
// reusing a file are taken.
std::string large() {
  std::string text;
  for (int line = 0; text.size() < 9 * 1024 * 1024; ++line)
    text += "line " + std::to_string(line) + "\n";
  return text;
}

// A version, and the next one in which one file changed and one was added.
std::string first() {
  return zip({{"same.txt", "same"},
              {"pkg/deep.py", "x = 1\n", ziptest::STORE},
              {"changed.txt", "old"},
              {"big.txt", large(), ziptest::DEFLATE}});
}
std::string second() {
  return zip({{"same.txt", "same"},
              {"pkg/deep.py", "x = 1\n", ziptest::STORE},
              {"changed.txt", "new"},
              {"big.txt", large(), ziptest::DEFLATE},
              {"added.txt", "added"}});
}

TEST_F(ReadOnlyInstall, EveryInstalledFileIsReadOnlyAndOnlyARenameReplacesOne) {
  const fs::path folder = install(first());
  expect_read_only_files_in_writable_folders(folder);
  const std::vector<fs::path> files = files_below(folder);
  ASSERT_EQ(files.size(), 6u) << "four entries, the marker and the kept archive";

  // Positive control: the same child writes a writable file of the same
  // owner, and creates files in the bundle's folders (as Python does its
  // __pycache__).
  write_file(_sandbox / "writable.txt", "w");
  EXPECT_TRUE(unprivileged([&] { return opens_for_writing(_sandbox / "writable.txt"); }));
  EXPECT_TRUE(unprivileged([&] {
    return fs::create_directory(folder / "pkg" / "__pycache__") &&
           replace_by_rename(folder / "pkg" / "__pycache__" / "deep.pyc", "cache");
  }));
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_FALSE(unprivileged([&] { return opens_for_writing(file); }));
  }
  EXPECT_TRUE(unprivileged([&] { return replace_by_rename(folder / "same.txt", "mine"); }));
  EXPECT_EQ(read_file(folder / "same.txt"), "mine");
}

TEST_F(ReadOnlyInstall, TheRunningVersionCannotChangeFilesItSharesWithTheNext) {
  const fs::path old = install(first(), "1.0.0");
  const fs::path fresh = install(second(), "1.1.0", shell::bundles::MAX_SIZE, old);
  expect_read_only_files_in_writable_folders(fresh);
  // Positive control: the unchanged files are shared, on both paths.
  for (const char* name : {"same.txt", "pkg/deep.py", "big.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::equivalent(old / name, fresh / name));
  }
  const Tree verified = tree(fresh);

  for (const char* name : {"same.txt", "pkg/deep.py", "big.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(unprivileged([&] { return write_in_place(old / name, "changed in place"); }));
    EXPECT_TRUE(unprivileged([&] { return replace_by_rename(old / name, "replaced"); }));
    EXPECT_EQ(read_file(old / name), "replaced");
  }
  EXPECT_EQ(tree(fresh), verified);
}

// An install made before files were read-only left writable files, which a
// running bundle may even hold open for writing: never shared.
TEST_F(ReadOnlyInstall, WritableFilesOfAnOlderInstallAreNeverShared) {
  const fs::path old = install(first(), "1.0.0");
  for (const fs::path& file : files_below(old))
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  const fs::path fresh = install(second(), "1.1.0", shell::bundles::MAX_SIZE, old);
  expect_read_only_files_in_writable_folders(fresh);
  const Tree verified = tree(fresh);

  for (const char* name : {"same.txt", "pkg/deep.py", "big.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::equivalent(old / name, fresh / name));
    EXPECT_TRUE(unprivileged([&] { return write_in_place(old / name, "changed in place"); }));
  }
  EXPECT_EQ(tree(fresh), verified);
}

// Trees of read-only files still go: the older folder of a reinstalled
// version, and what the clean-up removes.
TEST_F(ReadOnlyInstall, ReinstallAndCleanupRemoveReadOnlyTrees) {
  install(zip({{"old.txt", "old"}, {"pkg/both.py", "old"}}), "1.0.0");
  const std::string again = zip({{"new.txt", "new"}});
  install(again, "1.0.0");
  install(zip({{"other.txt", "other"}}), "1.1.0");
  EXPECT_EQ(tree(_root / "1.0.0"), (Tree{{"new.txt", "new"},
                                         {".verified", shell::signing::sha256_hex(again)},
                                         {".archive.zip", again}}));

  // A clean-up never deletes what its own process installed: the next
  // start's does. Moved to a path this process never installed into, the
  // folders are what that start finds.
  const fs::path next_start = _sandbox / "next-start";
  fs::rename(_root, next_start);
  Store(next_start, "0.0.1").cleanup({"1.1.0"});
  Tree left = tree(next_start);
  EXPECT_FALSE(left.contains("1.0.0"));
  EXPECT_TRUE(left.contains("1.1.0/other.txt"));
  for (const auto& [path, content] : left)
    EXPECT_TRUE(path.starts_with("1.1.0") || path == "state.json") << path;
}

}  // namespace
