// Store::install on arbitrary archive bytes that carry a valid digest and
// signature, so that every input reaches the unpacking. Besides the
// sanitizers' findings, a broken promise of install aborts: an exception
// other than BundleError, a failed install leaving anything behind, or a
// successful one that is not exactly one verified version folder.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/bundles/store.h"
#include "shell/signing/signing.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_SIZE = 1 << 20;

struct Setup {
  fs::path sandbox;
  fs::path root;
  std::string pem;
  std::string public_key;
  Setup() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvalin-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    sandbox = pattern;
    root = sandbox / "bundles";
    pem = shell::signing::generate_private_pem();
    public_key = shell::signing::public_key_b64(pem);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(sandbox, ec);
  }
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "install broke its promise: %s\n", what);
  abort();
}

// Names in `folder`, or "" when it does not exist.
std::string listing(const fs::path& folder) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names += entry.path().filename().string() + "\n";
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size > MAX_SIZE) return -1;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const std::string version = "1.0.0";
  const std::string sha256 = shell::signing::sha256_hex(archive);
  const std::string signature =
      shell::signing::sign(setup.pem, shell::signing::message(version, sha256, 1));
  shell::bundles::Store store(setup.root, "0.0.1", MAX_SIZE);
  // Flushing to disk proves nothing here and would slow every input down.
  store.set_durable(false);

  bool installed = false;
  try {
    store.install({version, sha256, signature, 1}, archive, setup.public_key);
    installed = true;
  } catch (const shell::bundles::BundleError&) {
  } catch (...) {
    broken("an error other than BundleError");
  }

  if (listing(setup.sandbox) != "bundles\n") broken("something written beside the bundles folder");
  const std::string in_root = listing(setup.root);
  if (installed) {
    if (in_root != "1.0.0\n") broken("not exactly the version folder after an install");
    if (!fs::is_regular_file(setup.root / version / ".verified")) broken("no .verified marker");
  } else if (!in_root.empty()) {
    broken("a failed install left something behind");
  }
  std::error_code ec;
  fs::remove_all(setup.root / version, ec);
  return 0;
}
