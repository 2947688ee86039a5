// The few pieces of a URL the shell reads itself: its scheme, whether it is
// a web address, and strict percent-decoding. Every check of a scheme goes
// through here, so that "HTTPS:" and "https:" are one scheme everywhere.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::text {

// The scheme of `url`, lower-cased: everything before the first ':' when that
// is not empty and holds only letters, digits, '+', '-' and '.'. Empty when
// `url` has no such scheme.
std::string url_scheme(std::string_view url);

// How a scheme may be written: in any case, as RFC 3986 allows, or only in
// lower case, the one form the update settings and answers may use.
enum class SchemeCase { ANY, LOWER };

// True when `url` is "http://" or "https://" followed by at least one more
// character, the scheme written as `scheme_case` allows.
bool is_web_url(std::string_view url, SchemeCase scheme_case = SchemeCase::ANY);

// `text` with every %XX escape decoded, or nothing when a '%' is not followed
// by two hex digits: a malformed escape makes the whole text unreadable
// rather than passing through as it is. "%00" decodes to a NUL byte; callers
// that cannot hold one check for it.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace shell::text
