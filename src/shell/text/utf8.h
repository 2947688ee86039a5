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

}  // namespace shell::text
