// Locating the built-in bundle and loading a bundle folder into the runtime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "shell/bundles/store.h"
#include "shell/sequence/run_bundles.h"

namespace shell::runtime {

// The top-level packages a bundle owns; only these are unloaded between attempts.
inline constexpr const char* BUNDLE_MODULES[] = {"client", "common", "mt"};

// Where the shell runs from. A packaged shell keeps its files beside the
// executable as shell::layout names them and is recognised by the built-in
// bundle there (its client package); anything else is a development run,
// which uses the source tree itself.
struct Layout {
  bool packaged = false;
  std::filesystem::path executable;  // symbolic links resolved
};
Layout detect_layout();

// The interpreter's home: the package's own in a packaged run, none in a
// development run (the interpreter then finds its standard library itself).
std::optional<std::filesystem::path> python_home(const Layout& layout);

// The built-in bundle: the package's (shell::layout::BUNDLE) when packaged,
// the source tree's root in a development run. Throws when the version file
// is not valid UTF-8.
shell::bundles::Bundle builtin_bundle(const Layout& layout);

// The version assigned in <folder>/client/version.py, or "0.0.0" when the file
// cannot be read or holds no VERSION = "x.y.z". Throws std::runtime_error when
// the file is not valid UTF-8.
std::string read_version(const std::filesystem::path& folder);

// A new start function bound to `toolkit` (the object launch() receives) and
// to its own, initially empty, list of inserted search-path entries. Each
// call unloads the bundle packages, replaces the previous attempt's path entry
// with the bundle folder at the front of sys.path, imports client.main and
// calls launch(toolkit, info). Python errors become shell::runtime::PythonError.
// Any thread; takes the GIL itself.
shell::sequence::StartFunction import_and_launch(pybind11::object toolkit);

}  // namespace shell::runtime
