// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), the same rule as Python's "utf-8" codec. NUL bytes are valid.
#pragma once

#include <string_view>

namespace shell::runtime {

bool valid_utf8(std::string_view text);

}  // namespace shell::runtime
