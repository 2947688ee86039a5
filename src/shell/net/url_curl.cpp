// URLs as libcurl's parser reads and writes them: a redirect's target, and
// the escaping of a query's values.
#include <curl/curl.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/net/net.h"
#include "shell/net/transfer.h"

namespace shell::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

// Percent-encodes all but letters, digits and "-._~", so "a b&c" becomes "a%20b%26c". Pass a
// single value, not a whole URL, whose "/" and "?" would be escaped too.
std::string url_escape(std::string_view text) {
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

namespace detail {

std::string resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  char* text = nullptr;
  // The order matters: setting a URL on a handle that already holds one resolves it against that
  // one. With base path /a/b, "c" gives /a/c, while an absolute location replaces the base.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    throw std::runtime_error("重新導向的位址無效：" + location);
  }
  // libcurl allocated the text, so it is owned before the copy into the result, which may throw.
  std::unique_ptr<char, CurlFree> owned(text);
  return owned.get();
}

}  // namespace detail
}  // namespace shell::net
