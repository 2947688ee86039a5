// The shell's own version: an integer that bundles compare against their
// minimum shell version. Raising it means the set of guaranteed facilities
// (runtime/provides.h) or the toolkit API has grown.
#pragma once

namespace shell {

inline constexpr int SHELL_VERSION = 1;

}  // namespace shell
