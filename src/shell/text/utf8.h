// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), the same rule as Python's "utf-8" codec. NUL bytes are valid.
// The bundle loader judges version files with it and the release tool the
// names inside an archive, so it lives below both and needs nothing. Any
// thread.
#pragma once

#include <string_view>

namespace shell::text {

// True when all of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The UTF-8 byte-order mark. JSON has no place for one: a file that begins
// with it was written by some other tool, and each reader decides what that
// means for it.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace shell::text
