// Shared helpers of the installation tests: a temporary sandbox per test with
// the bundles folder inside it, a fresh signing key, and a listing of every
// path in the sandbox so that a test sees anything written where it must not be.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/bundles/store.h"
#include "shell/signing/signing.h"

namespace installtest {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// path relative to `top` -> file content, "<dir>" or "<link>".
using Tree = std::map<std::string, std::string>;

inline Tree tree(const fs::path& top) {
  Tree t;
  if (!fs::exists(fs::symlink_status(top))) return t;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), top).generic_string();
    if (it->is_symlink())
      t[rel] = "<link>";
    else if (it->is_directory())
      t[rel] = "<dir>";
    else
      t[rel] = read_file(it->path());
  }
  return t;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "korvalin-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _sandbox = pattern;
    _root = _sandbox / "bundles";
    _pem = shell::signing::generate_private_pem();
    _public_key = shell::signing::public_key_b64(_pem);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(_sandbox, ec);
  }

  struct Announced {
    std::string sha256;
    std::string signature;
  };
  Announced announce(const std::string& archive, const std::string& version,
                     long long min_shell = 1) const {
    Announced a;
    a.sha256 = shell::signing::sha256_hex(archive);
    a.signature = shell::signing::sign(_pem, shell::signing::message(version, a.sha256, min_shell));
    return a;
  }

  // A correctly announced install: only the archive's content can fail it.
  fs::path install(const std::string& archive, const std::string& version = "1.0.0",
                   std::uint64_t max_size = shell::bundles::MAX_SIZE) const {
    const Announced a = announce(archive, version);
    shell::bundles::Store store(_root, "0.0.1", max_size);
    return store.install(version, archive, a.sha256, a.signature, 1, _public_key);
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

  fs::path _sandbox;
  fs::path _root;
  std::string _pem;
  std::string _public_key;
};

}  // namespace installtest
