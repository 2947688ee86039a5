#include "shell/bundles/plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "shell/bundles/entry_names.h"
#include "shell/bundles/store.h"
#include "shell/bundles/zip_archive.h"

namespace shell::bundles {

namespace {

// The unpacked size of every entry, in order, once every name is judged safe
// and the sizes together stay within `max_unpacked`: names and sizes first,
// for every entry, before anything else is judged.
std::vector<std::uint64_t> entry_sizes(const std::vector<std::string>& names, zip_t* za,
                                       std::uint64_t max_unpacked) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(names.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (is_unsafe(names[i])) throw BundleError("內容包含不安全的路徑：" + names[i]);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
      throw zip_failure("cannot read entry " + names[i], zip_get_error(za));
    if (st.size > max_unpacked - total) throw BundleError("內容包解壓後太大");
    total += st.size;
    sizes.push_back(st.size);
  }
  return sizes;
}

// Refuses entry `k` when it is encrypted or compressed other than stored or
// deflated.
void check_method(zip_t* za, std::size_t k, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, k, 0, &st) != 0)
    throw zip_failure("cannot read entry " + name, zip_get_error(za));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw std::runtime_error("entry " + name + " is encrypted");
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    throw std::runtime_error("entry " + name + " uses an unsupported compression method");
}

// Sorts the folders by path, so that a parent comes before its children,
// drops repeats, and marks the last entry of each file's name as the one
// that gives it its content. Refuses a name that is both a file and a folder.
void settle(Plan& plan) {
  const auto view = [&](const Plan::Folder& f) { return plan.folder_path(f); };
  std::sort(plan.folders.begin(), plan.folders.end(),
            [&](const Plan::Folder& a, const Plan::Folder& b) { return view(a) < view(b); });
  plan.folders.erase(
      std::unique(plan.folders.begin(), plan.folders.end(),
                  [&](const Plan::Folder& a, const Plan::Folder& b) { return view(a) == view(b); }),
      plan.folders.end());

  std::unordered_map<std::string_view, std::size_t> last_of;
  last_of.reserve(plan.files.size());
  for (std::size_t i = 0; i < plan.files.size(); ++i) last_of[plan.paths[plan.files[i].path]] = i;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::string_view path = plan.paths[plan.files[i].path];
    plan.files[i].write = last_of.at(path) == i;
    if (!plan.files[i].write) continue;
    const auto found =
        std::lower_bound(plan.folders.begin(), plan.folders.end(), path,
                         [&](const Plan::Folder& f, std::string_view p) { return view(f) < p; });
    if (found != plan.folders.end() && view(*found) == path)
      throw std::runtime_error("entry " + std::string(path) + " is both a file and a folder");
  }
}

}  // namespace

Plan plan_archive(std::string_view archive, zip_t* za, std::uint64_t max_unpacked) {
  std::vector<std::string> names = entry_names(archive, za);
  if (names.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::runtime_error("the archive has too many entries");
  const std::vector<std::uint64_t> sizes = entry_sizes(names, za, max_unpacked);

  // Then the tree: which folders exist (named or implied by a file's path)
  // and which entry gives each file its content.
  Plan plan;
  plan.paths.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    check_method(za, k, names[k]);
    const bool folder = !names[k].empty() && names[k].back() == '/';
    plan.paths.push_back(normalise(names[k]));
    std::string().swap(names[k]);  // the normalised path replaces it
    const std::string& path = plan.paths.back();
    const auto at = static_cast<std::uint32_t>(k);
    if (path.empty()) {
      if (folder) continue;  // the bundle root itself
      throw std::runtime_error("an entry has an empty name");
    }
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      plan.folders.push_back({at, static_cast<std::uint32_t>(slash)});
    if (folder) {
      plan.folders.push_back({at, static_cast<std::uint32_t>(path.size())});
    } else {
      // Every file entry is read, so that an earlier copy of a repeated name
      // is still checked for size and CRC.
      plan.files.push_back({static_cast<std::uint64_t>(k), at, sizes[k], true});
    }
  }
  settle(plan);
  return plan;
}

Plan check_archive(std::string_view archive, std::uint64_t max_unpacked) {
  Zip za = open_archive(archive);
  return plan_archive(archive, za.get(), max_unpacked);
}

}  // namespace shell::bundles
