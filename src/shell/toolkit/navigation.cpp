/*
 * Judges URLs by their text and the caller's flags, keeps no state, and leaves acting on the
 * result to the caller. A navigation passes decide_navigation() first and its response
 * decide_response() later, which is stricter about what may fill the window itself; both build on
 * is_own_page(). Separately, page_mailto() rebuilds a mail link from the fields it accepts.
 */
#include "shell/toolkit/navigation.h"

#include <algorithm>
#include <cctype>

#include "shell/text/url.h"
#include "shell/toolkit/bundle_files.h"

namespace shell::toolkit {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `text` percent-decoded and lower-cased; a key with a malformed escape stays
// as it is, '%' and all, so it never equals a field name.
std::string decoded_key(const std::string& text) {
  std::string out = text::percent_decode(text).value_or(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string page_mailto(const std::string& url) {
  if (text::url_scheme(url) != "mailto") return url;
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string kept;
  size_t start = query + 1;
  // A start equal to size() is still valid for substr(): it gives an empty last field, which is
  // dropped, and the next start, size() + 1, ends the loop.
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string field = url.substr(start, end - start);
    const std::string key = decoded_key(field.substr(0, field.find('=')));
    if (key == "subject" || key == "body" || key == "cc" || key == "bcc") {
      // The field is kept as written, still encoded: "mailto:a?x=1&Subject=hi" becomes
      // "mailto:a?Subject=hi".
      kept += (kept.empty() ? "?" : "&") + field;
    }
    start = end + 1;
  }
  return url.substr(0, query) + kept;
}

bool is_own_page(const std::string& uri) {
  return uri == "about:blank" || starts_with(uri, BUNDLE_URL_PREFIX);
}

NavigationVerdict decide_navigation(const std::string& uri, bool new_window, bool user_link_click,
                                    bool window_loads_html) {
  const std::string scheme = text::url_scheme(uri);
  // is_own_page() accepts about:blank unconditionally, so that URL is decided by window_loads_html
  // before it is asked.
  const bool own = (uri == "about:blank" ? window_loads_html : is_own_page(uri)) ||
                   uri == "about:srcdoc" || scheme == "data" || scheme == "blob";
  if (own) return new_window ? NavigationVerdict::REFUSE : NavigationVerdict::ALLOW;
  if (user_link_click && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
    return NavigationVerdict::EXTERNAL;
  }
  return NavigationVerdict::REFUSE;
}

bool decide_response(const std::string& uri, bool main_document, bool showable) {
  if (main_document && !is_own_page(uri)) return false;
  return showable;
}

}  // namespace shell::toolkit
