// Which app://bundle/ paths reach a file, and with which type.
#include "shell/toolkit/bundle_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_bytes;

// <tmp>/secret.txt lies beside the bundle folder <tmp>/bundle; every escape
// below aims at it or at the dot-files inside the bundle.
class BundleFiles : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this tree is made afresh every time and goes away
  // with `dir`.
  void SetUp() override {
    root = dir.path() / "bundle";
    write_bytes(root / "index.html", "<p>hi</p>");
    write_bytes(root / "assets" / "app.js", "1");
    write_bytes(root / "assets" / "a b.css", "p{}");
    write_bytes(root / ".env", "TOKEN=1");
    write_bytes(root / ".git" / "config", "[core]");
    write_bytes(dir.path() / "secret.txt", "outside");
    // Its name begins with "bundle" as well: a check that merely compared the paths as text
    // prefixes would take it for a part of the bundle.
    write_bytes(dir.path() / "bundle-sibling" / "x.txt", "sibling");
    // These two links lead out of the bundle, one to a file and one to a whole folder.
    // "up/secret.txt" therefore escapes without any ".." in the path.
    fs::create_symlink(dir.path() / "secret.txt", root / "escape.txt");
    fs::create_symlink(dir.path(), root / "up");
    fs::create_symlink(root / "index.html", root / "alias.html");  // stays inside
  }

  testing_support::TempFolder dir;
  fs::path root;
};

TEST_F(BundleFiles, ServesOnlyRegularFilesInsideTheFolder) {
  struct Case {
    const char* path;
    const char* expected;  // relative to root, or nullptr for refused
  };
  // Paths come in still percent-encoded: "assets/a%20b.css" finds the name with a space. The
  // escapes are therefore tried encoded too, with %2e for a dot, %2f for a slash and %5c for a
  // backslash. "assets/./app.js" is refused although the file it names is served, and so is a path
  // with an encoded NUL or a broken escape.
  const std::vector<Case> cases = {
      {"index.html", "index.html"},
      {"assets/app.js", "assets/app.js"},
      {"assets/a%20b.css", "assets/a b.css"},
      {"alias.html", "index.html"},
      {"missing.html", nullptr},
      {"assets", nullptr},
      {"assets/", nullptr},
      {"", nullptr},
      {"../secret.txt", nullptr},
      {"assets/../../secret.txt", nullptr},
      {"%2e%2e/secret.txt", nullptr},
      {"%2E%2E%2Fsecret.txt", nullptr},
      {"assets/%2e%2e/%2e%2e/secret.txt", nullptr},
      {"..%5csecret.txt", nullptr},
      {"%2fetc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"//etc/passwd", nullptr},
      {"escape.txt", nullptr},
      {"up/secret.txt", nullptr},
      {"../bundle-sibling/x.txt", nullptr},
      {".env", nullptr},
      {"%2eenv", nullptr},
      {".git/config", nullptr},
      {"assets/./app.js", nullptr},
      {"index.html%00.png", nullptr},
      {"index.html%", nullptr},
      {"index.html%4", nullptr},
      {"index%zz.html", nullptr},
  };
  // Found paths come back with links resolved, as "alias.html" gives "index.html". The expected
  // side must start from the canonical root too, or a link in the temporary folder's own path
  // would make the same file compare unequal.
  const fs::path real_root = fs::canonical(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<fs::path> found = shell::toolkit::resolve_bundle_file(root, c.path);
    if (c.expected == nullptr) {
      // The streamed *found is evaluated only when the expectation fails, which is just when it
      // holds a path.
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, real_root / c.expected);
    }
  }
}

TEST(BundleFileTypes, FollowTheExtension) {
  // The extension's case does not matter, as "a.HTML" shows. An unlisted extension and a name
  // without one, such as "Makefile", both fall back to application/octet-stream.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTML", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.wasm", "application/wasm"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.bin", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(shell::toolkit::mime_type_for(name), type) << name;
}

}  // namespace
