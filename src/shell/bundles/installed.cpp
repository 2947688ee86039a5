// Installed bundle folders, the launchable candidates, and the clean-up after
// a successful start.

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "shell/bundles/remove_tree.h"
#include "shell/bundles/store.h"
#include "shell/platform/files.h"
#include "shell/versions/versions.h"

namespace shell::bundles {
namespace fs = std::filesystem;

namespace {

constexpr const char* VERIFIED = ".verified";
constexpr std::string_view TMP_SUFFIX = ".tmp";
// Appended to a folder's name when it is set aside for deletion.
constexpr std::string_view ASIDE_SUFFIX = ".old.tmp";

// A real folder, not a symbolic link to one: the only kind clean-up deletes.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

std::vector<Bundle> Store::installed() const {
  std::vector<Bundle> found;
  std::error_code ec;
  if (!fs::is_directory(_root, ec)) return found;
  for (const auto& entry : fs::directory_iterator(_root)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows links: a link to a bundle folder counts.
    if (!entry.is_directory(ec) || !versions::parse(name)) continue;
    // The marker may be of any kind, even a dangling link: only its presence
    // says that the installer finished.
    if (!fs::exists(fs::symlink_status(entry.path() / VERIFIED, ec))) continue;
    found.push_back(Bundle{name, entry.path()});
  }
  return found;
}

std::vector<Bundle> Store::candidates(const Bundle& builtin) const {
  const LaunchState state = this->state();
  std::vector<Bundle> list;
  for (auto& bundle : installed()) {
    if (!state.is_bad(bundle.version)) list.push_back(std::move(bundle));
  }
  // The built-in bundle is always launchable, bad or not, unless an installed
  // copy of the same version stands in for it.
  if (std::none_of(list.begin(), list.end(),
                   [&](const Bundle& b) { return b.version == builtin.version; })) {
    list.push_back(builtin);
  }
  std::stable_sort(list.begin(), list.end(), [](const Bundle& a, const Bundle& b) {
    return versions::key(a.version) > versions::key(b.version);
  });
  return list;
}

void Store::cleanup(const std::set<std::string>& keep) const {
  std::error_code ec;
  std::vector<Bundle> bundles;
  try {
    bundles = installed();
  } catch (const fs::filesystem_error&) {
    // An unreadable folder leaves nothing to delete now; the next clean-up
    // tries again.
  }
  for (const auto& bundle : bundles) {
    // A linked bundle belongs to whoever made the link: neither it nor what
    // it points to is deleted.
    if (keep.contains(bundle.version) || !is_real_folder(bundle.folder)) continue;
    // The folder stops counting first; only then is it deleted. When the
    // rename fails it stays whole and still counts, and the next clean-up
    // tries again.
    const auto aside = _set_aside(bundle.folder);
    if (aside && !aside->empty()) remove_tree(*aside);
  }

  if (!fs::is_directory(_root, ec)) return;
  // Collected first: deleting while the listing is open may make it skip or
  // repeat entries.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(_root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.filename().string().ends_with(TMP_SUFFIX) && is_real_folder(path)) {
      leftovers.push_back(path);
    }
  }
  for (const auto& path : leftovers) remove_tree(path);
}

std::optional<fs::path> Store::_set_aside(const fs::path& folder) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return fs::path();
  fs::path aside = folder;
  aside += ASIDE_SUFFIX;
  // A leftover of an earlier deletion cut short is in the way of the rename.
  remove_tree(aside);
  fs::rename(folder, aside, ec);
  if (ec) return std::nullopt;
  // The rename is on disk before anything inside is deleted.
  platform::sync_folder(_root);
  return aside;
}

}  // namespace shell::bundles
