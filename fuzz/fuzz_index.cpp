// The partial-update index from an arbitrary server: parse_index must accept
// or refuse it with std::runtime_error, never crash, leak or recurse through
// its nesting; and an index it accepts must read back the same from its own
// file form.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "shell/update/archive_index.h"
#include "shell/update/partial_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > shell::update::INDEX_LIMIT) return -1;
  constexpr std::uint64_t MAX_SIZE = 30'000'000;
  shell::update::ArchiveIndex index;
  try {
    index = shell::update::parse_index(text, MAX_SIZE);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto again = shell::update::parse_index(shell::update::index_text(index), MAX_SIZE);
  if (again.size != index.size || again.central_directory != index.central_directory ||
      again.records.size() != index.records.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    if (again.records[i].range != index.records[i].range ||
        again.records[i].sha256 != index.records[i].sha256 ||
        again.records[i].crc32 != index.records[i].crc32) {
      std::abort();
    }
  }
  return 0;
}
