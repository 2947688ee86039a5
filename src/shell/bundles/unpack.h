// Unpacking of a bundle archive that has already passed its size, digest and
// signature checks. Internal to the bundle store (install.cpp).
//
// The archive comes from the network: every name, size, flag and byte in it is
// treated as hostile. Any thread; the functions share no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/platform/folder.h"

namespace shell::bundles {

// The acceptance plan (plan.h: every refusal happens before anything is
// written), then extraction into the open folder `dest`, which is empty:
// plain folders and files only (no links, no permission bits, no times),
// empty and "." components dropped, the last of equal names winning, each
// entry's output bounded by its declared size and its CRC-32 checked.
// Every file is read-only from its creation (OpenFolder::create_file), so
// that the running bundle cannot write into a file that a later version
// shares by a hard link; folders stay writable.
// Entries are extracted in parallel, each worker with its own archive handle
// on the same buffer. Nothing is flushed to disk: the caller decides when.
//
// `reuse_from`, when given, is an open installed bundle folder: where it
// holds a read-only regular file of an entry's name whose bytes are exactly
// the entry's inflated ones (compared byte for byte, never by checksum),
// that file is hard-linked into `dest` instead of the entry being extracted
// (OpenFolder::link_same_file; any failure to do so extracts as usual). A
// writable one, as an install older than read-only files left, is
// extracted. The caller passes only the folder of the version the archive
// was rebuilt from, whose unchanged entries gave exactly those files.
// Throws BundleError as plan_archive() does, and
// std::runtime_error / std::system_error for everything else; on error
// `dest` may hold a partial tree, which the caller removes.
void unpack(std::string_view archive, const platform::OpenFolder& dest, std::uint64_t max_unpacked,
            const platform::OpenFolder* reuse_from = nullptr);

}  // namespace shell::bundles
