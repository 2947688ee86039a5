// The index of an archive's entry records, published beside the archive so
// that shells holding an older release fetch only what changed. Release side
// only; single-threaded use.
#pragma once

#include <filesystem>
#include <string>

namespace release {

// Writes the index of `archive` (the bytes of `archive_file`) to
// "<archive_file>.index" (protocol::INDEX_SUFFIX) unless it is there already.
// Like the archive, a published index never changes: an existing index must hold the very same
// bytes. Returns false, writing nothing, when the archive cannot be indexed
// (a ZIP64 archive); shells then download it whole. Throws
// std::runtime_error when the file cannot be written or differs.
bool store_index(const std::filesystem::path& archive_file, const std::string& archive);

}  // namespace release
