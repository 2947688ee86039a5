// The few facts about an archive that libzip does not give: read straight
// from its central directory, found through its end record. The unpacking
// reads entries with it; the update check finds the end record the same way
// to cut an archive into records. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

// The end-of-central-directory record without its comment, which may follow
// it with up to MAX_END_COMMENT bytes.
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t MAX_END_COMMENT = 65'535;

// Where an end record may start: every offset in the archive's last
// END_RECORD_SIZE + MAX_END_COMMENT bytes that holds the end record's
// signature and leaves room for the whole fixed record, the latest first.
// Only the signature is checked, so a comment (or an entry's data) can hold
// a false candidate; each reader decides which candidate it believes.
std::vector<std::size_t> end_record_candidates(std::string_view archive);

// The latest candidate whose comment length runs exactly to the end of the
// archive, or nothing: the strict reading, for archives the release tool
// packs (no trailing bytes, no comment that lies about its length).
std::optional<std::size_t> exact_end_record(std::string_view archive);

// What the central directory records of one entry, beyond what libzip's
// stat gives: where its stored name holds a first NUL (npos when none) and
// where its local header starts.
struct DirectoryEntry {
  std::size_t nul = std::string::npos;
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

// The central directory libzip read, entry by entry. libzip chooses among
// the end-of-directory records near the end of `archive` (there may be
// several) and offers no way to the raw bytes, so each candidate
// (end_record_candidates(), whatever its comment length says) is tried
// until one lists exactly `libzip_names` (the names as libzip returned them
// raw, a stored NUL read as a space). Zip64 extra fields stand in for
// saturated sizes and offsets. Throws std::runtime_error when none does.
std::vector<DirectoryEntry> directory_entries(std::string_view archive,
                                              const std::vector<std::string>& libzip_names);

// directory_entries()' NUL positions alone.
std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names);

}  // namespace shell::bundles
