// The acceptance plan of a bundle archive: every check the shell makes on an
// archive's entries before it writes anything, and the tree it would write.
// One function serves the shell's install and the release tool's pack, sign
// and publish, so that a signed archive is always one the shell installs.
// Any thread; the functions share no state.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

struct Plan {
  // A file entry to read: `path` indexes `paths`. `write` is false for an
  // earlier entry of a repeated name, which is read and checked only.
  struct File {
    std::uint64_t index;  // in the archive
    std::uint32_t path;
    std::uint64_t size;  // declared uncompressed size
    bool write;
  };
  // A folder to create: the first `length` bytes of paths[path]. Kept as a
  // reference rather than a copy, so that the plan of deeply nested names
  // costs memory linear in their total length.
  struct Folder {
    std::uint32_t path;
    std::uint32_t length;
  };

  std::vector<std::string> paths;  // per entry, normalised ("" for the root)
  std::vector<Folder> folders;     // distinct, every parent before its children
  std::vector<File> files;         // every file entry, in central-directory order

  std::string_view folder_path(const Folder& folder) const {
    return std::string_view(paths[folder.path]).substr(0, folder.length);
  }
};

// Reads `archive` through `za` (a handle on it) and plans its extraction.
// Walks every entry's name and declared size first, in central-directory
// order: a name that is absolute, has a ".." component, begins with "/" or
// "\", contains ":" or "\", is longer than 1,024 bytes or has more than 64
// components throws BundleError "內容包含不安全的路徑：<name>"; declared sizes
// adding up to more than `max_unpacked` throw BundleError "內容包解壓後太大".
// Then throws std::runtime_error for an encrypted entry, a compression other
// than stored or deflate, an empty name, or a name that is both a file and
// a folder, and for an archive libzip cannot read.
Plan plan_archive(std::string_view archive, zip_t* za, std::uint64_t max_unpacked);

// plan_archive() on a handle of its own: the whole acceptance of an archive's
// content, without writing anything.
Plan check_archive(std::string_view archive, std::uint64_t max_unpacked);

}  // namespace shell::bundles
