// Store::install: verification of a downloaded archive and its atomic,
// durable installation as a bundle folder.
#include <exception>
#include <system_error>

#include "shell/bundles/remove_tree.h"
#include "shell/bundles/store.h"
#include "shell/bundles/unpack.h"
#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

// How much larger than the archive its unpacked content may be.
constexpr std::uint64_t UNPACKED_FACTOR = 5;

// Keeps the verified archive in the bundle folder being built, through a
// ".tmp" sibling and a rename. A failure only costs the next update its reuse.
void keep_archive(const platform::OpenFolder& folder, const fs::path& path,
                  std::string_view data) noexcept {
  const std::string tmp = std::string(KEPT_ARCHIVE) + ".tmp";
  try {
    platform::OutputFile out = folder.create_file(tmp);
    out.write(data, "cannot write " + tmp);
    // Only closed: the flush of the bundles folder after the rename below
    // would otherwise wait for the whole archive to reach the disk.
    out.close("cannot write " + tmp);
    platform::replace_file(path / tmp, path / KEPT_ARCHIVE);
    return;
  } catch (...) {
  }
  std::error_code ignored;
  fs::remove(path / tmp, ignored);
}

void write_marker(const platform::OpenFolder& folder, const std::string& sha256) {
  platform::OutputFile out = folder.create_file(".verified");
  out.write(sha256, "cannot write .verified");
  out.finish("cannot write .verified");
}

}  // namespace

fs::path Store::install(const std::string& version, std::string_view data,
                        const std::string& sha256, const std::string& signature,
                        long long min_shell, const std::string& public_key,
                        const fs::path& reuse_from) const {
  if (!versions::parse(version)) throw BundleError("版本號格式錯誤：'" + version + "'");
  if (data.size() > _max_size) throw BundleError("內容包太大");
  std::string digest;
  try {
    digest = signing::sha256_hex(data);
  } catch (...) {
    // A digest that cannot be computed cannot match.
  }
  if (digest.empty() || digest != sha256) throw DigestMismatch("檔案雜湊不符");
  if (public_key.empty() ||
      !signing::verify(public_key, signing::message(version, sha256, min_shell), signature))
    throw BundleError("簽章驗證失敗");

  const fs::path target = _root / version;
  const fs::path tmp = _root / (version + ".tmp");
  remove_tree(tmp);
  std::optional<fs::path> old;
  try {
    fs::create_directories(_root);
    if (!fs::create_directory(tmp))
      throw std::runtime_error("folder " + tmp.string() + " could not be cleared");
    const platform::OpenFolder folder(tmp);
    // A folder that cannot be opened offers nothing to reuse: every file
    // is extracted.
    std::optional<platform::OpenFolder> reuse;
    try {
      if (!reuse_from.empty()) reuse.emplace(reuse_from);
    } catch (const std::system_error&) {
    }
    unpack(data, folder, UNPACKED_FACTOR * _max_size, reuse ? &*reuse : nullptr);
    write_marker(folder, sha256);
    // Every file, folder and the marker reach the disk before the rename
    // below makes the version count: after a power loss the folder either
    // does not count or is complete. One flush of the whole file system
    // costs a third of flushing each of a bundle's thousands of files and
    // folders one by one (bench/install).
    if (_durable) folder.flush_file_system("cannot flush " + tmp.string());
    // The kept archive is written after the flush, so that the flush does
    // not wait for another copy of the whole archive: it is only an offer of
    // bytes, checked again by the digest of any archive rebuilt from it, and
    // one lost to a power cut costs the next update nothing but its reuse.
    keep_archive(folder, tmp, data);

    // An older folder of this version stops counting before the new one
    // takes its name, and is deleted only after that.
    old = _set_aside(target);
    if (!old) throw std::runtime_error("cannot set aside the older folder " + target.string());
    std::error_code renamed;
    fs::rename(tmp, target, renamed);
    if (renamed) {
      // The older folder goes back where it was: a failed install changes
      // nothing.
      std::error_code ignored;
      if (!old->empty()) fs::rename(*old, target, ignored);
      throw std::system_error(renamed, "cannot rename " + tmp.string() + " to " + target.string());
    }
  } catch (const BundleError&) {
    remove_tree(tmp);
    throw;
  } catch (const std::exception& e) {
    remove_tree(tmp);
    std::throw_with_nested(BundleError(std::string("內容包解壓失敗：") + e.what()));
  } catch (...) {
    remove_tree(tmp);
    std::throw_with_nested(BundleError("內容包解壓失敗：unknown error"));
  }
  // The folder entry of the renamed bundle lives in the bundles folder.
  platform::sync_folder(_root);
  if (!old->empty()) remove_tree(*old);
  return target;
}

}  // namespace shell::bundles
