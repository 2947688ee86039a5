// The few facts about an archive that libzip does not give: read straight
// from its central directory. Internal to the unpacking. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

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
// several) and offers no way to the raw bytes, so each candidate is tried
// until one lists exactly `libzip_names` (the names as libzip returned them
// raw, a stored NUL read as a space). Zip64 extra fields stand in for
// saturated sizes and offsets. Throws std::runtime_error when none does.
std::vector<DirectoryEntry> directory_entries(std::string_view archive,
                                              const std::vector<std::string>& libzip_names);

// directory_entries()' NUL positions alone.
std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names);

}  // namespace shell::bundles
