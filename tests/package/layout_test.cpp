// The package's files where the shell looks for them: the packaging and the
// runtime's lookups must agree. The checks of a built package need it
// (./dev package) and skip without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/application.h"
#include "shell/net/net.h"
#include "shell/update/update.h"

namespace fs = std::filesystem;

namespace {

const fs::path TREE = fs::path(KORVALIN_SOURCE_DIR) / "dist" / "Korvalin";

TEST(PackageLayout, TheUpdateCheckFindsTheCarriedCaBundle) {
  if (!fs::exists(TREE / "korvalin"))
    GTEST_SKIP() << "no package at " << TREE << ": run ./dev package";
  EXPECT_EQ(shell::net::carried_ca_bundle(TREE), TREE / shell::layout::CA_BUNDLE);
}

// The shell takes its places from the layout table when it is built, and the
// packaging tools read the same table when they lay the package out. A
// constant wired to another key, or a build that missed a change of the
// table, shows here without a package.
TEST(PackageLayout, TheShellLooksWhereTheLayoutTablePutsItsFiles) {
  std::ifstream in(fs::path(KORVALIN_SOURCE_DIR) / "tools" / "package" / "layout.json");
  ASSERT_TRUE(in);
  const auto table = nlohmann::json::parse(in);
  const std::pair<const char*, const char*> places[] = {
      {"bundle", shell::layout::BUNDLE},
      {"python_home", shell::layout::PYTHON_HOME},
      {"icons", shell::layout::ICONS},
      {"ca_bundle", shell::layout::CA_BUNDLE},
  };
  for (const auto& [key, constant] : places) {
    ASSERT_TRUE(table.contains(key)) << key;
    EXPECT_EQ(table[key].get<std::string>(), constant) << key;
  }
}

}  // namespace
