/*
 * Finds the end records a ZIP archive may have and reads the central directory that one of them
 * points to. end_record_candidates() scans the tail backwards, and directory_entries() takes a
 * count and an offset from each hit, which records_at() follows record by record, with
 * apply_zip64() filling in saturated fields. A candidate is believed only when its records spell
 * the names libzip gave, in the same order. The functions share no state and read the caller's
 * bytes in place.
 */
#include "shell/bundles/central_directory.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace shell::bundles {
namespace {

constexpr std::uint32_t SATURATED = 0xffffffffu;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;

// Reads up to four bytes, lowest first: 50 4b 05 06 gives 0x06054b50. There is no bounds check, so
// callers prove that the bytes exist before calling.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::uint32_t>(v);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

// Replaces the saturated ones of size, compressed size and offset (in that
// order, each present only when saturated) by the Zip64 extra field's
// values. False when the field is missing or too short.
bool apply_zip64(std::string_view extra, std::uint64_t& size, std::uint64_t& compressed,
                 std::uint64_t& offset) {
  while (extra.size() >= 4) {
    const std::uint32_t id = le(extra, 0, 2);
    const std::size_t length = le(extra, 2, 2);
    if (extra.size() - 4 < length) return false;
    std::string_view field = extra.substr(4, length);
    extra.remove_prefix(4 + length);
    if (id != 0x0001) continue;
    for (std::uint64_t* value : {&size, &compressed, &offset}) {
      // A value that is not saturated takes no bytes from the field. When the offset alone is
      // saturated, it is therefore read from the field's first eight bytes.
      if (*value != SATURATED) continue;
      if (field.size() < 8) return false;
      *value = le64(field, 0);
      field.remove_prefix(8);
    }
    return true;
  }
  return false;
}

// The records of the central directory that starts at `offset`, or nothing
// when `count` records cannot be read from there.
std::optional<std::vector<std::pair<std::string_view, DirectoryEntry>>> records_at(
    std::string_view archive, std::uint64_t offset, std::uint64_t count) {
  std::vector<std::pair<std::string_view, DirectoryEntry>> records;
  // A record takes at least 46 bytes, so a 1,000-byte archive holds at most 21. This bounds the
  // reserve below, since the count comes from the archive and may be any 64-bit number.
  if (count > archive.size() / 46) return std::nullopt;
  records.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The offset is compared with the size first because the unsigned subtraction after it would
    // otherwise wrap and let a huge offset through.
    if (offset > archive.size() || archive.size() - offset < 46 ||
        le(archive, offset, 4) != 0x02014b50)
      return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::uint64_t name_len = le(archive, at + 28, 2);
    const std::uint64_t extra_len = le(archive, at + 30, 2);
    const std::uint64_t rest = name_len + extra_len + le(archive, at + 32, 2);
    if (archive.size() - offset - 46 < rest) return std::nullopt;
    DirectoryEntry entry;
    entry.method = static_cast<std::uint16_t>(le(archive, at + 10, 2));
    entry.crc = le(archive, at + 16, 4);
    entry.compressed_size = le(archive, at + 20, 4);
    entry.size = le(archive, at + 24, 4);
    entry.local_offset = le(archive, at + 42, 4);
    if ((entry.size == SATURATED || entry.compressed_size == SATURATED ||
         entry.local_offset == SATURATED) &&
        !apply_zip64(archive.substr(at + 46 + name_len, extra_len), entry.size,
                     entry.compressed_size, entry.local_offset))
      return std::nullopt;
    const std::string_view name = archive.substr(at + 46, name_len);
    entry.nul = name.find('\0');
    // The name is a view into the archive, valid only as long as the archive's bytes are.
    records.emplace_back(name, entry);
    offset += 46 + rest;
  }
  return records;
}

}  // namespace

std::vector<std::size_t> end_record_candidates(std::string_view archive) {
  std::vector<std::size_t> candidates;
  if (archive.size() < END_RECORD_SIZE) return candidates;
  const std::size_t last = archive.size() - END_RECORD_SIZE;
  const std::size_t first = last > MAX_END_COMMENT ? last - MAX_END_COMMENT : 0;
  // The test runs before the decrement, so the body sees last down to first, and a first of 0 ends
  // the loop cleanly. With a 22-byte archive only offset 0 is tried.
  for (std::size_t at = last + 1; at-- > first;) {
    if (le(archive, at, 4) == END_SIGNATURE) candidates.push_back(at);
  }
  return candidates;
}

std::optional<std::size_t> exact_end_record(std::string_view archive) {
  for (const std::size_t at : end_record_candidates(archive)) {
    // In a 127-byte archive, a record at 100 matches only with a comment length of 5.
    if (at + END_RECORD_SIZE + le(archive, at + 20, 2) == archive.size()) return at;
  }
  return std::nullopt;
}

std::vector<DirectoryEntry> directory_entries(std::string_view archive,
                                              const std::vector<std::string>& libzip_names) {
  for (const std::size_t eocd : end_record_candidates(archive)) {
    std::uint64_t count = le(archive, eocd + 10, 2);
    std::uint64_t offset = le(archive, eocd + 16, 4);
    // The Zip64 locator, when there is one, fills the 20 bytes just before the end record. If it
    // or the record it points to does not check out, the end record's own count and offset stand.
    if (eocd >= 20 && le(archive, eocd - 20, 4) == 0x07064b50) {
      const std::uint64_t z64 = le64(archive, eocd - 20 + 8);
      if (z64 <= archive.size() && archive.size() - z64 >= 56 &&
          le(archive, static_cast<std::size_t>(z64), 4) == 0x06064b50) {
        count = le64(archive, static_cast<std::size_t>(z64) + 32);
        offset = le64(archive, static_cast<std::size_t>(z64) + 48);
      }
    }
    if (count != libzip_names.size()) continue;
    const auto records = records_at(archive, offset, count);
    if (!records) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < records->size(); ++i) {
      std::string spaced((*records)[i].first);
      // Replaced in a copy, as the position of the first NUL was already taken from the stored
      // name.
      std::replace(spaced.begin(), spaced.end(), '\0', ' ');
      same = spaced == libzip_names[i];
    }
    if (!same) continue;
    std::vector<DirectoryEntry> entries;
    entries.reserve(records->size());
    for (const auto& record : *records) entries.push_back(record.second);
    return entries;
  }
  throw std::runtime_error("the archive's entry names cannot be read consistently");
}

std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names) {
  std::vector<std::size_t> positions;
  for (const DirectoryEntry& entry : directory_entries(archive, libzip_names))
    positions.push_back(entry.nul);
  return positions;
}

}  // namespace shell::bundles
