// Installed bundle folders, the launchable candidates, and the clean-up after
// a successful start.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "shell/bundles/in_use.h"
#include "shell/bundles/remove_tree.h"
#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/platform/files.h"
#include "shell/versions/versions.h"

namespace shell::bundles {
namespace fs = std::filesystem;

namespace {

constexpr const char* VERIFIED = ".verified";
constexpr std::string_view TMP_SUFFIX = ".tmp";
// Ends the name of a folder set aside for deletion.
constexpr std::string_view ASIDE_SUFFIX = ".old.tmp";

// A name beside `folder` that nothing else uses, so that what is renamed to
// it can be deleted without racing anyone: not a leftover of an earlier
// deletion cut short (which would stand in the rename's way), nor the name
// another deletion or install of this process is working on. It ends in
// ".tmp", so that a deletion cut short leaves only a leftover that never
// counts and that the next clean-up deletes.
fs::path aside_name(const fs::path& folder) {
  std::random_device random;
  for (;;) {
    char tag[24];
    std::snprintf(tag, sizeof tag, ".%08x%08x", random(), random());
    fs::path aside = folder;
    aside += tag;
    aside += ASIDE_SUFFIX;
    std::error_code ec;
    // A rename onto an empty folder would replace it: a taken name is never
    // used, however unlikely.
    if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
  }
}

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
    // Said in the log, so that whoever put a folder there by hand learns
    // where it went.
    if (_discard(bundle.folder, true))
      shell::log::info("已清除不再需要的內容包 " + bundle.version + "（" + bundle.folder.string() +
                       "）");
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
  for (const auto& path : leftovers) _discard(path, false);
}

bool Store::_discard(const fs::path& folder, bool counts) const {
  fs::path aside;
  {
    // Whether a download or an install of this process uses the folder, and
    // the rename that takes it out of their reach, are one step: a folder
    // claimed a moment later is then already gone from its name, and the
    // deletion below can never follow a folder into the place an install
    // renamed it to.
    const InUseLock lock;
    if (lock.in_use(folder)) return false;
    // One already set aside is deleted where it is: nothing is ever renamed
    // to a name that is taken, and a fresh name each time would only grow
    // longer with every deletion cut short.
    if (folder.filename().string().ends_with(ASIDE_SUFFIX)) {
      aside = folder;
    } else {
      std::error_code ec;
      aside = aside_name(folder);
      fs::rename(folder, aside, ec);
      // The folder stays whole, and one that counts still counts: the next
      // clean-up tries again.
      if (ec) return false;
    }
  }
  // The rename is on disk before anything inside is deleted, so that a
  // deletion cut short never leaves a folder that counts with files missing.
  if (counts) platform::sync_folder(_root);
  remove_tree(aside);
  return true;
}

std::optional<fs::path> Store::_set_aside(const fs::path& folder, PathClaim& claim) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return fs::path();
  const fs::path aside = aside_name(folder);
  {
    // Claimed before it exists: a clean-up never takes it, which would leave
    // nothing to put back when the install fails.
    const InUseLock lock;
    claim.add(lock, aside);
  }
  fs::rename(folder, aside, ec);
  if (ec) return std::nullopt;
  // The rename is on disk before anything inside is deleted.
  platform::sync_folder(_root);
  return aside;
}

}  // namespace shell::bundles
