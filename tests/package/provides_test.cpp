// The lists of guaranteed facilities, which the packaging and the package
// check take as their input.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "shell/runtime/provides.h"
#include "shell/runtime/toolkit_module.h"

namespace {

template <typename List>
void expect_distinct_names(const List& list) {
  std::set<std::string_view> seen;
  for (std::string_view name : list) {
    // An entry left out of the initialiser would be an empty name.
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
  }
}

TEST(Provides, ListsAreFullAndDistinct) {
  expect_distinct_names(shell::runtime::STDLIB);
  expect_distinct_names(shell::runtime::WINDOWS_ONLY);
  expect_distinct_names(shell::runtime::COLLECTED);
}

TEST(Provides, WindowsOnlyModulesArePartOfTheStandardList) {
  for (std::string_view name : shell::runtime::WINDOWS_ONLY) {
    const auto& stdlib = shell::runtime::STDLIB;
    EXPECT_NE(std::find(stdlib.begin(), stdlib.end(), name), stdlib.end()) << name;
  }
}

TEST(Provides, TheToolkitIsListedByTheNameBundlesImport) {
  const auto& collected = shell::runtime::COLLECTED;
  EXPECT_NE(std::find(collected.begin(), collected.end(), shell::runtime::TOOLKIT_MODULE),
            collected.end());
}

}  // namespace
