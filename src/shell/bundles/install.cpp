// Store::install: verification of a downloaded archive and its atomic
// installation as a bundle folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "shell/bundles/posix_file.h"
#include "shell/bundles/store.h"
#include "shell/bundles/unpack.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

// How much larger than the archive its unpacked content may be.
constexpr std::uint64_t UNPACKED_FACTOR = 5;

void write_marker(const fs::path& file, const std::string& sha256) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  }
  write_all(fd.get(), sha256.data(), sha256.size(), "cannot write " + file.string());
  fd.close("cannot write " + file.string());
}

// Keeps the verified archive in the bundle folder being built, through a
// ".tmp" sibling and a rename. Not flushed: the archive is only ever an
// offer of bytes that are checked again before use, and flushing 20 MB
// would slow every install. A failure only costs the next update its reuse.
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

// Removes an older folder of the same version. Its marker goes first: a
// recursive deletion interrupted half-way must not leave a folder that still
// counts as installed while files are missing from it.
void remove_old(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status)) fs::remove(target / ".verified", ec);
  fs::remove_all(target, ec);
}

}  // namespace

fs::path Store::install(const std::string& version, std::string_view data,
                        const std::string& sha256, const std::string& signature,
                        long long min_shell, const std::string& public_key) const {
  if (!versions::parse(version)) throw BundleError("版本號格式錯誤：'" + version + "'");
  if (data.size() > max_size_) throw BundleError("內容包太大");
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

  const fs::path target = root_ / version;
  const fs::path tmp = root_ / (version + ".tmp");
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  try {
    fs::create_directories(root_);
    if (!fs::create_directory(tmp))
      throw std::runtime_error("folder " + tmp.string() + " could not be cleared");
    unpack(data, tmp, UNPACKED_FACTOR * max_size_);
    keep_archive(tmp, data);
    write_marker(tmp / ".verified", sha256);
    remove_old(target);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot rename " + tmp.string() + " to " + target.string());
  } catch (const BundleError&) {
    fs::remove_all(tmp, ignored);
    throw;
  } catch (const std::exception& e) {
    fs::remove_all(tmp, ignored);
    std::throw_with_nested(BundleError(std::string("內容包解壓失敗：") + e.what()));
  } catch (...) {
    fs::remove_all(tmp, ignored);
    std::throw_with_nested(BundleError("內容包解壓失敗：unknown error"));
  }
  // The folder entry of the renamed bundle lives in the bundles folder.
  sync_folder(root_);
  return target;
}

}  // namespace shell::bundles
