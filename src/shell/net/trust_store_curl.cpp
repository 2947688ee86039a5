// The trust store handed to libcurl: the CA bundle the shell carries, or the
// platform's store as OpenSSL finds it.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "shell/net/curl_options.h"
#include "shell/net/transfer.h"

namespace shell::net::detail {
namespace {

// Without a carried CA bundle, trust what OpenSSL calls the platform's store:
// its default file and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set.
// libcurl itself would only load the path fixed when it was built.
extern "C" CURLcode use_default_store(CURL*, void* ssl_ctx, void*) noexcept {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

void use_trust_store(CURL* easy) {
#define SET(option, value) check(#option, curl_easy_setopt(easy, option, value))
  if (const auto& bundle = shell_ca_bundle()) {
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

}  // namespace shell::net::detail
