// The facilities the shell guarantees to bundles for SHELL_VERSION 1.
//
// Bundle code arrives after the shell is built, so the packaged shell must
// carry every module named here, whether the shell itself uses it or not; a
// bundle can rely on nothing outside these lists. The shell never consults
// them at run time: they fix what packaging must contain and what the package
// check imports. Extending them means a new SHELL_VERSION.
//
// Constant data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace shell::runtime {

// Standard modules and sub-modules of the bundle runtime, by dotted name.
extern const std::array<std::string_view, 71> STDLIB;

// The entries of STDLIB that exist only on Windows.
extern const std::array<std::string_view, 1> WINDOWS_ONLY;

// Add-on packages, by top-level import name. "korvalin_toolkit" is the
// shell's own web-view toolkit, built into the executable.
extern const std::array<std::string_view, 7> COLLECTED;

}  // namespace shell::runtime
