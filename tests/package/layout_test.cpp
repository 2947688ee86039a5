// The package's files where the shell looks for them: the packaging and the
// runtime's lookups must agree. Needs the package (./dev package); skipped
// without it.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/net/net.h"
#include "shell/update/update.h"

namespace fs = std::filesystem;

namespace {

const fs::path TREE = fs::path(KORVALIN_SOURCE_DIR) / "dist" / "Korvalin";

TEST(PackageLayout, TheUpdateCheckFindsTheCarriedCaBundle) {
  if (!fs::exists(TREE / "korvalin"))
    GTEST_SKIP() << "no package at " << TREE << ": run ./dev package";
  EXPECT_EQ(shell::net::carried_ca_bundle(TREE), TREE / "cacert.pem");
}

}  // namespace
