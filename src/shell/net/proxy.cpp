// The proxy policy of the bounded fetch: the proxy variables in either case,
// read afresh for every request.
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/net/transfer.h"
#include "shell/text/url.h"

namespace shell::net::detail {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A proxy variable in either case. The lower-case name wins, and setting it
// empty switches the proxy off even when the upper-case one is set. The
// upper-case HTTP_PROXY is ignored in a CGI environment, where a client could
// set it through a "Proxy:" request header.
std::string proxy_variable(const std::string& lower, const std::string& upper) {
  if (auto value = environment(lower.c_str())) return *value;
  if (upper == "HTTP_PROXY" && environment("REQUEST_METHOD")) return {};
  return environment(upper.c_str()).value_or("");
}

}  // namespace

// The proxy for `url`, "" for none. Set explicitly on every request, so that
// libcurl's own reading of the environment (lower-case http_proxy only, and
// ALL_PROXY besides) does not apply.
std::string proxy_for(const std::string& url) {
  const std::string scheme = text::url_scheme(url);
  if (scheme == "https") return proxy_variable("https_proxy", "HTTPS_PROXY");
  if (scheme == "http") return proxy_variable("http_proxy", "HTTP_PROXY");
  return {};
}

std::string no_proxy() { return proxy_variable("no_proxy", "NO_PROXY"); }

}  // namespace shell::net::detail
