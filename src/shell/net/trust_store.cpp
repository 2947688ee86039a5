// The trust store of the bounded fetch: the CA bundle the shell carries, or
// the platform's store.
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "shell/application.h"
#include "shell/net/net.h"
#include "shell/net/transfer.h"
#include "shell/platform/platform.h"

namespace shell::net {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

std::filesystem::path executable_folder() {
  try {
    return shell::platform::executable_path().parent_path();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::optional<std::filesystem::path> carried_ca_bundle(const std::filesystem::path& folder) {
  try {
    if (folder.empty()) return std::nullopt;
    const auto file = folder / shell::layout::CA_BUNDLE;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return std::nullopt;
    return file;
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {

// Looked up once per process: the packaged shell's files do not change while
// it runs.
const std::optional<std::filesystem::path>& shell_ca_bundle() {
  static const std::optional<std::filesystem::path> bundle = carried_ca_bundle(executable_folder());
  return bundle;
}

}  // namespace detail
}  // namespace shell::net
