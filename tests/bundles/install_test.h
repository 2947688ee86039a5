// Shared helpers of the installation tests: a temporary sandbox per test with
// the bundles folder inside it, a fresh signing key, and a listing of every
// path in the sandbox so that a test sees anything written where it must not be.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "shell/bundles/store.h"
#include "shell/signing/signing.h"
#include "tests/support/keys.h"
#include "tests/support/temp_folder.h"

namespace installtest {

namespace fs = std::filesystem;

// The installation tests' names for the shared whole-file pair.
inline constexpr auto& read_file = testing_support::read_bytes;
inline constexpr auto& write_file = testing_support::write_bytes;

// path relative to `top` -> file content, "<dir>" or "<link>".
using Tree = std::map<std::string, std::string>;

inline Tree tree(const fs::path& top) {
  Tree t;
  if (!fs::exists(fs::symlink_status(top))) return t;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), top).generic_string();
    if (it->is_symlink()) t[rel] = "<link>";
    else if (it->is_directory()) t[rel] = "<dir>";
    else t[rel] = read_file(it->path());
  }
  return t;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    _sandbox = _folder.path();
    _root = _sandbox / "bundles";
    _public_key = _key.public_b64;
  }

  using Announced = testing_support::Announcement;
  Announced announce(const std::string& archive, const std::string& version,
                     long long min_shell = 1) const {
    return testing_support::announce(_key, archive, version, min_shell);
  }

  // A correctly announced install: only the archive's content can fail it.
  // With `reuse_from`, the files it shares with that installed version are
  // taken from there.
  fs::path install(const std::string& archive, const std::string& version = "1.0.0",
                   std::uint64_t max_size = shell::bundles::MAX_SIZE,
                   const fs::path& reuse_from = {}) const {
    const Announced a = announce(archive, version);
    shell::bundles::Store store(_root, "0.0.1", max_size);
    return store.install({version, a.sha256, a.signature, 1}, archive, _public_key, reuse_from);
  }

  // The BundleError message of a correctly announced install, or "" if it
  // succeeded.
  std::string install_error(const std::string& archive, const std::string& version = "1.0.0",
                            std::uint64_t max_size = shell::bundles::MAX_SIZE) const {
    try {
      install(archive, version, max_size);
      return "";
    } catch (const shell::bundles::BundleError& e) {
      return e.what();
    }
  }

  // Nothing but the bundles folder in the sandbox, and nothing in it.
  void expect_nothing_left() const {
    Tree t = tree(_sandbox);
    t.erase("bundles");
    EXPECT_TRUE(t.empty()) << "left behind: " << t.begin()->first;
  }

  const testing_support::TempFolder _folder;
  const testing_support::TestKey _key = testing_support::fresh_key();
  fs::path _sandbox;
  fs::path _root;
  std::string _public_key;
};

}  // namespace installtest
