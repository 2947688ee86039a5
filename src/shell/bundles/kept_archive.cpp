// Store::kept_archive: the archive of an installed version, offered to the
// update check for reuse.
#include <fstream>
#include <iterator>

#include "shell/bundles/store.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {

std::optional<std::string> Store::kept_archive() const {
  try {
    std::optional<Bundle> newest;
    for (const Bundle& bundle : installed()) {
      std::error_code ec;
      if (!fs::is_regular_file(bundle.folder / KEPT_ARCHIVE, ec)) continue;
      if (!newest || versions::key(bundle.version) > versions::key(newest->version)) newest = bundle;
    }
    if (!newest) return std::nullopt;
    const fs::path file = newest->folder / KEPT_ARCHIVE;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > _max_size) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace shell::bundles
