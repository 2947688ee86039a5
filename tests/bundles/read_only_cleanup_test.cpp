// Clean-up of installed bundles whose files are read-only, as every install
// leaves them: Windows deletes no read-only file until its attribute is
// cleared, so this also runs there (tests/core).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "shell/bundles/store.h"
#include "shell/platform/folder.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using shell::bundles::Store;
using testing_support::TempFolder;

class ReadOnlyCleanup : public testing::Test {
 protected:
  fs::path root() const { return _folder.path() / "bundles"; }

  // A folder of read-only files made as an install makes them, the
  // ".verified" marker among them when `verified`.
  fs::path bundle(const std::string& name, bool verified = true) const {
    fs::create_directories(root() / name);
    const shell::platform::OpenFolder folder(root() / name);
    folder.create_folder("client");
    folder.create_folder("client/__pycache__");
    for (const char* file : {"client/__init__.py", "client/__pycache__/x.pyc", ".archive.zip",
                             verified ? ".verified" : "notes"}) {
      shell::platform::OutputFile out = folder.create_file(file);
      out.write(file, "write");
      out.finish("finish");
    }
    return root() / name;
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.insert(e.path().filename().string());
    return out;
  }

 private:
  TempFolder _folder;
};

TEST_F(ReadOnlyCleanup, RemovesReadOnlyBundlesAndLeftovers) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) bundle(v);
  bundle("1.3.0.tmp", false);  // an install cut short
  bundle("1.1.0.old.tmp");     // a folder set aside and not yet deleted
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  ASSERT_EQ(fs::status(root() / "1.0.0" / "client" / "__init__.py").permissions() & write,
            fs::perms::none)
      << "the files are read-only, or this shows nothing";

  Store(root(), "0.0.1").cleanup({"1.2.0"});
  std::set<std::string> left = names();
  left.erase("state.json");
  EXPECT_EQ(left, (std::set<std::string>{"1.2.0"}));
  EXPECT_TRUE(fs::exists(root() / "1.2.0" / "client" / "__init__.py"));
  // What is kept goes too when its turn comes.
  Store(root(), "0.0.1").cleanup({});
  left = names();
  left.erase("state.json");
  EXPECT_TRUE(left.empty());
}

}  // namespace
