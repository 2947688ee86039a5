#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/bundles/store.h"
#include "tests/support/temp_folder.h"
#include "deletion_cut_short.h"

namespace {

namespace fs = std::filesystem;
using shell::bundles::Bundle;
using shell::bundles::Store;
using testing_support::TempFolder;
using testing_support::write_bytes;

class Installed : public testing::Test {
 protected:
  fs::path root() const { return _folder.path() / "bundles"; }
  fs::path outside() const { return _folder.path() / "elsewhere"; }
  Store store() const { return Store(root(), "1.1.0"); }
  Bundle builtin(const std::string& version = "1.1.0") const {
    return {version, _folder.path() / "builtin"};
  }

  // A verified bundle folder.
  fs::path bundle(const std::string& name) const {
    write_bytes(root() / name / "client" / "__init__.py", "");
    write_bytes(root() / name / ".verified", "");
    return root() / name;
  }
  void bad(const std::string& list) const {
    write_bytes(root() / "state.json", R"({"bad": )" + list + "}");
  }

  static std::vector<std::string> versions(const std::vector<Bundle>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.version);
    return out;
  }
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  TempFolder _folder;
};

TEST_F(Installed, CountsOnlyVerifiedFoldersNamedByAVersion) {
  bundle("1.2.0");
  fs::create_directories(root() / "1.3.0" / ".verified");        // a marker of any kind
  write_bytes(root() / "1.4.0" / "client" / "__init__.py", "");  // no marker
  bundle("latest");
  bundle("1.8.0.tmp");
  bundle("1.2.0\n");
  write_bytes(root() / "1.5.0", "a file");
  // A link to a bundle folder counts; a dangling one does not.
  write_bytes(outside() / "1.6.0" / ".verified", "");
  fs::create_directory_symlink(outside() / "1.6.0", root() / "1.6.0");
  fs::create_directory_symlink(outside() / "missing", root() / "1.7.0");
  // A dangling link is still an entry named .verified.
  fs::create_directories(root() / "1.9.0");
  fs::create_symlink(outside() / "missing", root() / "1.9.0" / ".verified");

  auto found = store().installed();
  std::sort(found.begin(), found.end(),
            [](const Bundle& a, const Bundle& b) { return a.version < b.version; });
  const std::vector<Bundle> expected = {{"1.2.0", root() / "1.2.0"},
                                        {"1.3.0", root() / "1.3.0"},
                                        {"1.6.0", root() / "1.6.0"},
                                        {"1.9.0", root() / "1.9.0"}};
  EXPECT_EQ(found, expected);
}

TEST_F(Installed, NothingWithoutABundlesFolder) {
  EXPECT_TRUE(store().installed().empty());
  write_bytes(root(), "not a folder");
  EXPECT_TRUE(store().installed().empty());
  EXPECT_EQ(store().candidates(builtin()), std::vector<Bundle>{builtin()});
}

TEST_F(Installed, CandidatesNewestFirstWithoutBadOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::string bad;
    std::string builtin;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty folder", {}, "[]", "1.1.0", {"1.1.0"}},
      {"numeric order",
       {"1.9.0", "1.10.0", "1.2.0"},
       "[]",
       "1.1.0",
       {"1.10.0", "1.9.0", "1.2.0", "1.1.0"}},
      {"bad ones dropped",
       {"1.3.0", "1.2.0"},
       R"(["1.3.0", "1.0.0"])",
       "1.1.0",
       {"1.2.0", "1.1.0"}},
      {"a bad built-in is still a candidate",
       {"1.2.0"},
       R"(["1.1.0"])",
       "1.1.0",
       {"1.2.0", "1.1.0"}},
      {"built-in newer than installed", {"1.0.0"}, "[]", "1.1.0", {"1.1.0", "1.0.0"}},
      {"built-in that is not a version sorts last", {"0.0.1"}, "[]", "dev", {"0.0.1", "dev"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(root(), ec);
    fs::create_directories(root());
    for (const auto& f : c.folders) bundle(f);
    bad(c.bad);
    const auto list = store().candidates(builtin(c.builtin));
    EXPECT_EQ(versions(list), c.expected) << c.name;
    // Installed bundles come from their folders, the built-in from its own.
    for (const auto& b : list) {
      EXPECT_EQ(b.folder, b.version == c.builtin ? builtin().folder : root() / b.version) << c.name;
    }
  }
}

TEST_F(Installed, InstalledCopyOfTheBuiltInVersionTakesItsPlace) {
  bundle("1.1.0");
  EXPECT_EQ(store().candidates(builtin()), (std::vector<Bundle>{{"1.1.0", root() / "1.1.0"}}));

  // Unless that copy is bad: then the built-in bundle itself is the candidate.
  bad(R"(["1.1.0"])");
  EXPECT_EQ(store().candidates(builtin()), std::vector<Bundle>{builtin()});
}

TEST_F(Installed, EqualVersionsKeepTheirOrder) {
  // 01.1.0 and 1.1.0 are the same version; the installed one came first.
  bundle("01.1.0");
  EXPECT_EQ(versions(store().candidates(builtin())), (std::vector<std::string>{"01.1.0", "1.1.0"}));
}

TEST_F(Installed, CleanupRemovesWhatIsNotKeptAndLeftovers) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) bundle(v);
  bad(R"(["1.2.0"])");  // bad but kept: stays
  fs::create_directories(root() / "1.3.0.tmp" / "client");
  fs::create_directories(root() / ".hidden.tmp");
  write_bytes(root() / "1.4.0" / "client" / "__init__.py", "");  // unverified: stays
  write_bytes(root() / "state.json.tmp", "{}");                  // a file: stays
  fs::create_directories(root() / "notes");                      // not a version: stays

  store().cleanup({"1.2.0", "1.1.0"});
  EXPECT_EQ(names(root()), (std::set<std::string>{"1.1.0", "1.2.0", "1.4.0", "notes", "state.json",
                                                  "state.json.tmp"}));
}

TEST_F(Installed, CleanupNeverFollowsSymbolicLinks) {
  write_bytes(outside() / "1.5.0" / ".verified", "");
  write_bytes(outside() / "precious" / "data", "keep me");
  fs::create_directories(root());
  // An installed bundle that is a link, and a .tmp name that is a link.
  fs::create_directory_symlink(outside() / "1.5.0", root() / "1.5.0");
  fs::create_directory_symlink(outside() / "precious", root() / "2.0.0.tmp");
  // Real folders being removed that hold links to the outside.
  bundle("1.0.0");
  fs::create_directory_symlink(outside() / "precious", root() / "1.0.0" / "link");
  fs::create_directories(root() / "3.0.0.tmp");
  fs::create_directory_symlink(outside() / "precious", root() / "3.0.0.tmp" / "link");

  store().cleanup({});
  EXPECT_EQ(names(root()), (std::set<std::string>{"1.5.0", "2.0.0.tmp"}));
  EXPECT_TRUE(fs::exists(outside() / "1.5.0" / ".verified"));
  EXPECT_EQ(testing_support::read_bytes(outside() / "precious" / "data"), "keep me");
}

using bundletest::DeletionCutShort;

TEST_F(Installed, CleanupCutShortLeavesNothingThatCounts) {
  bundle("1.2.0");
  write_bytes(root() / "1.2.0" / "client" / "more.py", "");
  bundle("1.3.0");
  {
    DeletionCutShort cut;
    store().cleanup({"1.3.0"});
  }
  // The half-deleted folder no longer counts, whatever is left of it.
  EXPECT_EQ(versions(store().installed()), (std::vector<std::string>{"1.3.0"}));
  EXPECT_EQ(versions(store().candidates(builtin())), (std::vector<std::string>{"1.3.0", "1.1.0"}));
  // What is left is a leftover that the next clean-up deletes.
  store().cleanup({"1.3.0"});
  EXPECT_EQ(names(root()), (std::set<std::string>{"1.3.0"}));
  EXPECT_EQ(names(root() / "1.3.0"), (std::set<std::string>{".verified", "client"}));
}

TEST_F(Installed, LeftoverOfAnEarlierDeletionNeverHoldsTheNextBack) {
  bundle("1.2.0");
  write_bytes(root() / "1.2.0" / "client" / "more.py", "");
  // What an earlier deletion cut short left under the name the folder's own
  // deletion once used.
  write_bytes(root() / "1.2.0.old.tmp" / "stuck", "");
  write_bytes(root() / "1.2.0.old.tmp" / "stuck too", "");
  {
    DeletionCutShort cut;
    store().cleanup({});
  }
  // The folder was set aside all the same: it no longer counts, whatever is
  // left of it, and the next clean-up deletes both.
  EXPECT_TRUE(store().installed().empty());
  store().cleanup({});
  EXPECT_TRUE(names(root()).empty());
}

TEST_F(Installed, CleanupOfAMissingFolderDoesNothing) {
  store().cleanup({});
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
