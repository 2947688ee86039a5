// Store::kept_archive: the archive of an installed version, offered to the
// update check for reuse.
#include <utility>

#include "shell/bundles/store.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {

std::optional<KeptArchive> Store::kept_archive() const {
  try {
    std::optional<Bundle> newest;
    for (const Bundle& bundle : installed()) {
      std::error_code ec;
      // Checked before versions are compared, so an older bundle that still has its archive beats
      // a newer one without; an error counts as no file.
      if (!fs::is_regular_file(bundle.folder / KEPT_ARCHIVE, ec)) continue;
      if (!newest || versions::key(bundle.version) > versions::key(newest->version))
        newest = bundle;
    }
    if (!newest) return std::nullopt;
    // Only the newest candidate is tried: when it fails to open, the result is empty, with no
    // fallback to an older bundle.
    auto file = platform::MappedFile::open(newest->folder / KEPT_ARCHIVE, _max_size);
    if (!file) return std::nullopt;
    return KeptArchive{std::move(*file), newest->folder};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace shell::bundles
