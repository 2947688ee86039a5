// Store::install: verification of a downloaded archive and its atomic,
// durable installation as a bundle folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "shell/bundles/posix_file.h"
#include "shell/bundles/store.h"
#include "shell/bundles/unpack.h"
#include "shell/platform/files.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

// How much larger than the archive its unpacked content may be.
constexpr std::uint64_t UNPACKED_FACTOR = 5;

// Keeps the verified archive in the bundle folder being built, through a
// ".tmp" sibling and a rename. A failure only costs the next update its reuse.
void keep_archive(const fs::path& folder, std::string_view data) noexcept {
  const fs::path file = folder / KEPT_ARCHIVE;
  const fs::path tmp = folder / (std::string(KEPT_ARCHIVE) + ".tmp");
  try {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return;
    write_all(fd.get(), data.data(), data.size(), "cannot write " + tmp.string());
    fd.close("cannot write " + tmp.string());
    if (::rename(tmp.c_str(), file.c_str()) == 0) return;
  } catch (...) {
  }
  std::error_code ignored;
  fs::remove(tmp, ignored);
}

void write_marker(int folder, const std::string& sha256) {
  UniqueFd fd(::openat(folder, ".verified",
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot create .verified");
  write_all(fd.get(), sha256.data(), sha256.size(), "cannot write .verified");
  fd.close("cannot write .verified");
}

}  // namespace

fs::path Store::install(const std::string& version, std::string_view data,
                        const std::string& sha256, const std::string& signature,
                        long long min_shell, const std::string& public_key) const {
  if (!versions::parse(version)) throw BundleError("版本號格式錯誤：'" + version + "'");
  if (data.size() > _max_size) throw BundleError("內容包太大");
  std::string digest;
  try {
    digest = signing::sha256_hex(data);
  } catch (...) {
    // A digest that cannot be computed cannot match.
  }
  if (digest.empty() || digest != sha256) throw BundleError("檔案雜湊不符");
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
    UniqueFd folder(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + tmp.string());
    unpack(data, folder.get(), UNPACKED_FACTOR * _max_size);
    write_marker(folder.get(), sha256);
    // Every file, folder and the marker reach the disk before the rename
    // below makes the version count: after a power loss the folder either
    // does not count or is complete. One flush of the whole file system
    // costs a third of flushing each of a bundle's thousands of files and
    // folders one by one (bench/install).
    if (_durable) sync_file_system(folder.get(), "cannot flush " + tmp.string());
    // The kept archive is written after the flush, so that the flush does
    // not wait for another copy of the whole archive: it is only an offer of
    // bytes, each record hashed again before any reuse, and one lost to a
    // power cut costs the next update nothing but its reuse.
    keep_archive(tmp, data);

    // An older folder of this version stops counting before the new one
    // takes its name, and is deleted only after that.
    old = _set_aside(target);
    if (!old) throw std::runtime_error("cannot set aside the older folder " + target.string());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      const int error = errno;
      // The older folder goes back where it was: a failed install changes
      // nothing.
      if (!old->empty()) ::rename(old->c_str(), target.c_str());
      throw std::system_error(error, std::generic_category(),
                              "cannot rename " + tmp.string() + " to " + target.string());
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
