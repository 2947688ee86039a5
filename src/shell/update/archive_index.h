// The entry records of a bundle archive, and the index of them that the
// release tool publishes beside each archive so that a shell holding an
// older archive can fetch only the records that changed.
//
// A record is one entry's bytes as they lie in the archive: local header,
// name, extra field, data and data descriptor, if any. The packer is
// reproducible, so an unchanged file gives the very same record in every
// release; only its offset moves. Records lie end to end from offset 0 up to
// the central directory, which runs (with the end record) to the end of the
// archive and changes with every release.
//
// Index file (JSON, UTF-8):
//   {"format": 1, "size": <archive bytes>,
//    "central_directory": [<offset>, <length>],
//    "records": [[<offset>, <length>, "<sha256 hex>", <crc32>], ...]}
// where crc32 is the CRC-32 field of the record's local header.
//
// Any thread; the functions share no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/net/net.h"

namespace shell::update {

// A record's place in the archive, as a Range request asks for it.
using shell::net::ByteRange;

struct ArchiveLayout {
  std::vector<ByteRange> records;  // in offset order, end to end from 0
  ByteRange central_directory;     // central directory and end record
};

// Finds the records of a ZIP archive through its end record and central
// directory. Every offset is bounds-checked: the bytes may come from a
// damaged file. Throws std::runtime_error when the archive has no readable
// end record or central directory (ZIP64 archives included, which bundles
// never need).
ArchiveLayout archive_layout(std::string_view archive);

struct IndexRecord {
  ByteRange range;
  std::string sha256;  // 64 lower-case hexadecimal digits
  // The CRC-32 field of the record's local header: a cheap first test
  // that rules out most non-matching records before anything is hashed.
  // Never trusted beyond that.
  std::uint32_t crc32 = 0;
};

// The CRC-32 field of the local header that begins `record` in `archive`,
// or 0 when the record is too short to hold one.
std::uint32_t local_header_crc(std::string_view archive, const ByteRange& record);

struct ArchiveIndex {
  std::uint64_t size = 0;
  std::vector<IndexRecord> records;
  ByteRange central_directory;
};

inline constexpr int INDEX_FORMAT = 1;

// The index of `archive`: its layout and the SHA-256 of every record. Throws
// as archive_layout() does.
ArchiveIndex index_of(std::string_view archive);

// The index in its file form (one line of JSON, no line end).
std::string index_text(const ArchiveIndex& index);

// Reads an index that came from the network and trusts nothing in it: the
// format must be known, the archive no larger than `max_size`, the records
// must lie end to end from offset 0 up to the central directory and that
// must end where the archive ends, every digest must be 64 lower-case
// hexadecimal digits, and there can be no more records than the archive has
// room for. Throws std::runtime_error naming the first fault.
ArchiveIndex parse_index(std::string_view text, std::uint64_t max_size);

}  // namespace shell::update
