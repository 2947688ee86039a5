// The few facts about an archive that libzip does not give: read straight
// from its central directory. Internal to the entry-name reading. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

// Per entry, where its stored name holds a first NUL (npos when none).
// libzip replaces every NUL in a stored name with a space and offers no way
// to the original bytes, so the directory itself is read: each
// end-of-directory record near the end of `archive` is tried (libzip may
// choose among several) until one lists exactly `libzip_names` (the names as
// libzip returned them raw). Throws std::runtime_error when none does.
std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names);

}  // namespace shell::bundles
