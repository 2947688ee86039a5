// The trust store of the bounded fetch: the CA bundle the shell carries, or
// the platform's store.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "shell/platform/platform.h"
#include "shell/update/fetch.h"

namespace shell::update {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Without a carried CA bundle, trust what OpenSSL calls the platform's store:
// its default file and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set.
// libcurl itself would only load the path fixed when it was built.
extern "C" CURLcode use_default_store(CURL*, void* ssl_ctx, void*) noexcept {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

std::filesystem::path executable_folder() {
  try {
    return shell::platform::executable_path().parent_path();
  } catch (const std::exception&) {
    return {};
  }
}

// Looked up once per process: the packaged shell's files do not change while
// it runs.
const std::optional<std::filesystem::path>& trust_store() {
  static const std::optional<std::filesystem::path> bundle = carried_ca_bundle(executable_folder());
  return bundle;
}

}  // namespace

std::optional<std::filesystem::path> carried_ca_bundle(const std::filesystem::path& folder) {
  try {
    if (folder.empty()) return std::nullopt;
    const auto file = folder / "cacert.pem";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return std::nullopt;
    return file;
  } catch (...) {
    return std::nullopt;
  }
}

namespace fetch {

void use_trust_store(CURL* easy) {
#define SET(option, value) check(#option, curl_easy_setopt(easy, option, value))
  if (const auto& bundle = trust_store()) {
    SET(CURLOPT_CAINFO, bundle->c_str());
    SET(CURLOPT_CAPATH, nullptr);
    SET(CURLOPT_SSL_CTX_FUNCTION, nullptr);
    SET(CURLOPT_CA_CACHE_TIMEOUT, 86400L);
  } else {
    SET(CURLOPT_CAINFO, nullptr);
    SET(CURLOPT_CAPATH, nullptr);
    SET(CURLOPT_SSL_CTX_FUNCTION, use_default_store);
    // libcurl would otherwise share one certificate store between
    // connections, and the callback would keep adding to it: the store must
    // reflect the platform's trust settings as they are now.
    SET(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
#undef SET
}

}  // namespace fetch
}  // namespace shell::update
