/*
 * Reduces a URL to its lower-cased scheme, on which the web-address test rests, and separately
 * decodes percent escapes in one pass that stops at the first bad one.
 */
#include "shell/text/url.h"

#include <cctype>

namespace shell::text {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    // A plain char may be negative for bytes from 0x80, which std::isalnum and std::tolower must
    // not be given.
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

bool is_web_url(std::string_view url, SchemeCase scheme_case) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") return false;
  if (scheme_case == SchemeCase::LOWER && !url.starts_with(scheme)) return false;
  const std::string_view rest = url.substr(scheme.size());
  return rest.starts_with("://") && rest.size() > 3;
}

// By hand: the libraries at hand decode leniently (libcurl and GLib keep a
// bad escape as it is), and the strictness is the point for every caller.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // With the loop's ++i this skips the whole escape, so decoded output is not decoded again:
    // "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace shell::text
