// Bundle archives as the release tool writes them, shared by `pack` and
// `publish`. Release side only; single-threaded use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/platform/folder.h"

namespace release {

// Packs the files below `bundle_dir` into a ZIP archive and returns its
// bytes. Reproducible: entries sorted by name (byte order), every time stamp
// 1980-01-01 00:00, attributes 0644, deflate, no extra fields, so the same
// tree always gives the same bytes. __pycache__ folders and *.pyc files are
// left out; empty folders are not recorded. Throws std::runtime_error, naming
// the path, for anything the shell would refuse or that cannot be packed
// faithfully: a symbolic link or special file, a name that is not UTF-8 or
// holds "\" or ":", and anything check_acceptance() refuses.
std::string pack_to_bytes(const std::filesystem::path& bundle_dir);

// pack_to_bytes() written to `out` atomically (a sibling "<out>.tmp", then a
// rename). `out` must not lie inside `bundle_dir`. Throws std::runtime_error.
void pack_to_file(const std::filesystem::path& bundle_dir, const std::filesystem::path& out);

// The whole content of a file. Throws std::runtime_error naming the file.
std::string read_file(const std::filesystem::path& file);

// Refuses (std::runtime_error with the reason) an archive the shell would
// refuse to install for its content: larger than shell::bundles::MAX_SIZE,
// or failing the shell's own acceptance plan (shell::bundles::check_archive,
// the same function the shell's install runs).
void check_acceptance(std::string_view archive);

// Writes `data` to `file` through a fresh sibling "<file>.tmp" (flushed) and
// one rename, so that a reader never sees a half-written file: the shell's
// own atomic write. Throws std::system_error naming the file.
using shell::platform::write_file_atomic;

}  // namespace release
