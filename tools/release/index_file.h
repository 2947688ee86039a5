// The index of an archive's entry records, published beside the archive so
// that shells holding an older release fetch only what changed. Release side
// only; single-threaded use.
#pragma once

#include <filesystem>
#include <string>

namespace release {

// Writes the index of `archive` (the bytes of `archive_file`) to
// "<archive_file>.index" (protocol::INDEX_SUFFIX) unless it is there already,
// and its gzip form to "<archive_file>.index.gz", which the server sends as
// it is to shells that accept gzip instead of compressing on every request.
// Like the archive, a published index never changes: an existing index must
// hold the very same bytes. The .gz is derived (libdeflate's highest level,
// no name, no time stamp), so one that is missing or differs from what this
// tool makes (damaged, or made by another libdeflate) is written anew; it
// always decodes to the same index. Both are written atomically, the .gz
// first. Returns false, writing nothing, when the archive cannot be indexed
// (a ZIP64 archive); shells then download it whole. Throws
// std::runtime_error when a file cannot be written or the index differs.
bool store_index(const std::filesystem::path& archive_file, const std::string& archive);

}  // namespace release
