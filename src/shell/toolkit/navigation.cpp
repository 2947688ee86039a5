#include "shell/toolkit/navigation.h"

#include <algorithm>
#include <cctype>

#include "shell/toolkit/bundle_files.h"

namespace shell::toolkit {
namespace {

// The scheme, lower-cased; empty when `uri` has none.
std::string scheme_of(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_own_page(const std::string& uri) {
  return uri == "about:blank" || starts_with(uri, BUNDLE_URL_PREFIX);
}

NavigationVerdict decide_navigation(const std::string& uri, bool new_window, bool user_link_click) {
  const std::string scheme = scheme_of(uri);
  const bool own = is_own_page(uri) || uri == "about:srcdoc" || scheme == "data" || scheme == "blob";
  if (own) return new_window ? NavigationVerdict::REFUSE : NavigationVerdict::ALLOW;
  if (user_link_click && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
    return NavigationVerdict::EXTERNAL;
  }
  return NavigationVerdict::REFUSE;
}

}  // namespace shell::toolkit
