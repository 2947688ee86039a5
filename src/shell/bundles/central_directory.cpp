#include "shell/bundles/central_directory.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace shell::bundles {
namespace {

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::uint32_t>(v);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

// The stored names of the central directory that starts at `offset`, or
// nothing when `count` records cannot be read from there.
std::optional<std::vector<std::string_view>> names_at(std::string_view archive,
                                                      std::uint64_t offset, std::uint64_t count) {
  std::vector<std::string_view> names;
  if (count > archive.size() / 46) return std::nullopt;
  names.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset > archive.size() || archive.size() - offset < 46 ||
        le(archive, offset, 4) != 0x02014b50)
      return std::nullopt;
    const std::uint64_t name_len = le(archive, offset + 28, 2);
    const std::uint64_t rest = name_len + le(archive, offset + 30, 2) + le(archive, offset + 32, 2);
    if (archive.size() - offset - 46 < rest) return std::nullopt;
    names.push_back(archive.substr(offset + 46, name_len));
    offset += 46 + rest;
  }
  return names;
}

}  // namespace

std::vector<std::size_t> nul_positions(std::string_view archive,
                                       const std::vector<std::string>& libzip_names) {
  const std::size_t lowest = archive.size() - std::min<std::size_t>(archive.size(), 65535 + 22);
  for (std::size_t eocd = archive.size() < 22 ? 0 : archive.size() - 21; eocd-- > lowest;) {
    if (le(archive, eocd, 4) != 0x06054b50) continue;
    std::uint64_t count = le(archive, eocd + 10, 2);
    std::uint64_t offset = le(archive, eocd + 16, 4);
    if (eocd >= 20 && le(archive, eocd - 20, 4) == 0x07064b50) {
      const std::uint64_t z64 = le64(archive, eocd - 20 + 8);
      if (z64 <= archive.size() && archive.size() - z64 >= 56 &&
          le(archive, static_cast<std::size_t>(z64), 4) == 0x06064b50) {
        count = le64(archive, static_cast<std::size_t>(z64) + 32);
        offset = le64(archive, static_cast<std::size_t>(z64) + 48);
      }
    }
    if (count != libzip_names.size()) continue;
    const auto names = names_at(archive, offset, count);
    if (!names) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < names->size(); ++i) {
      std::string spaced((*names)[i]);
      std::replace(spaced.begin(), spaced.end(), '\0', ' ');
      same = spaced == libzip_names[i];
    }
    if (!same) continue;
    std::vector<std::size_t> positions;
    for (std::string_view name : *names) positions.push_back(name.find('\0'));
    return positions;
  }
  throw std::runtime_error("the archive's entry names cannot be read consistently");
}

}  // namespace shell::bundles
