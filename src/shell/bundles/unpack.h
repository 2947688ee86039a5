// Unpacking of a bundle archive that has already passed its size, digest and
// signature checks. Internal to the bundle store (install.cpp) and to the
// release tool, which refuses to sign what the shell would refuse to unpack.
//
// The archive comes from the network: every name, size, flag and byte in it is
// treated as hostile. Any thread; the functions share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

// One entry of the central directory as the path and size checks saw it.
struct ArchiveEntry {
  std::uint64_t index = 0;
  std::string name;        // decoded (UTF-8 or code page 437), cut at a first NUL
  std::uint64_t size = 0;  // declared uncompressed size
};

// Opens the archive and walks every entry in central-directory order before
// anything is extracted: a name that is absolute, has a ".." component,
// begins with "/" or "\", or contains ":" or "\" throws BundleError
// "內容包含不安全的路徑：<name>"; declared sizes adding up to more than
// `max_unpacked` throw BundleError "內容包解壓後太大". An archive libzip cannot
// read throws std::runtime_error with libzip's message.
std::vector<ArchiveEntry> check_entries(std::string_view archive, std::uint64_t max_unpacked);

// check_entries(), then extraction into `dest`, an existing empty folder:
// plain folders and files only (no links, no permission bits, no times),
// empty and "." components dropped, the last of equal names winning, each
// entry's output bounded by its declared size and its CRC-32 checked.
// Stored and deflated entries only. Entries are extracted in parallel, each
// worker with its own archive handle on the same buffer. Throws BundleError
// as check_entries() does, and std::runtime_error / std::system_error for
// everything else; on error `dest` may hold a partial tree, which the caller
// removes.
void unpack(std::string_view archive, const std::filesystem::path& dest,
            std::uint64_t max_unpacked);

}  // namespace shell::bundles
