// Store::install: verification of a downloaded archive and its atomic,
// durable installation as a bundle folder.
#include <exception>
#include <system_error>

#include "shell/bundles/in_use.h"
#include "shell/bundles/remove_tree.h"
#include "shell/bundles/store.h"
#include "shell/bundles/unpack.h"
#include "shell/log/trace.h"
#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

// The SHA-256 of `data`; "" when it cannot be computed, which then cannot
// match.
std::string digest_of(std::string_view data) {
  try {
    return signing::sha256_hex(data);
  } catch (...) {
    return {};
  }
}

// The checks that come before anything is unpacked, in their order: the
// version's form, the size, the digest, the signature.
void check(const Release& release, std::uint64_t size, const std::string& digest,
           const std::string& public_key, std::uint64_t max_size) {
  if (!versions::parse(release.version))
    throw BundleError("版本號格式錯誤：'" + release.version + "'");
  if (size > max_size) throw BundleError("內容包太大");
  if (digest.empty() || digest != release.sha256) throw DigestMismatch("檔案雜湊不符");
  if (public_key.empty() ||
      !signing::verify(public_key,
                       signing::message(release.version, release.sha256, release.min_shell),
                       release.signature))
    throw SignatureRefused("簽章驗證失敗");
}

void write_marker(const platform::OpenFolder& folder, const std::string& sha256) {
  platform::OutputFile out = folder.create_file(".verified");
  out.write(sha256, "cannot write .verified");
  out.finish("cannot write .verified");
}

// Makes the new folder `tmp` and fills it from `archive`: its entries
// (hard-linked from `reuse_from` where they match), the marker, and with
// `durable` all of it flushed to disk.
void fill_folder(const fs::path& tmp, const platform::MappedFile& archive,
                 const fs::path& reuse_from, std::uint64_t unpacked_limit,
                 const std::string& sha256, bool durable) {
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
  unpack(archive.bytes(), folder, unpacked_limit, reuse ? &*reuse : nullptr);
  shell::log::trace("unpacked");
  write_marker(folder, sha256);
  // Every file, folder and the marker reach the disk before the rename
  // that makes the version count: after a power loss the folder either
  // does not count or is complete. One flush of the whole file system
  // costs a third of flushing each of a bundle's thousands of files and
  // folders one by one (bench/install). The staged archive's write-back
  // was started while it arrived, so the flush finds little of it left.
  if (durable) folder.flush_file_system("cannot flush " + tmp.string());
  shell::log::trace("flushed");
}

}  // namespace

fs::path Store::install(const Release& release, std::string_view data,
                        const std::string& public_key, const fs::path& reuse_from) const {
  // Judged on the bytes in hand first, so that a refused archive is never
  // written anywhere.
  check(release, data.size(), digest_of(data), public_key, _max_size);
  std::optional<StagedArchive> staged;
  try {
    staged.emplace(stage());
    staged->append(data);
  } catch (const BundleError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(BundleError(std::string("內容包解壓失敗：") + e.what()));
  }
  return install(release, std::move(*staged), public_key, reuse_from);
}

fs::path Store::install(const Release& release, StagedArchive archive,
                        const std::string& public_key, const fs::path& reuse_from) const {
  // The entries are read from the page cache, where the download just put
  // them: never a second copy in memory. The same mapping gives the digest
  // of an archive written out of order.
  std::optional<platform::MappedFile> mapped;
  std::string digest;
  try {
    archive._close();
    mapped = platform::MappedFile::open(archive._file, _max_size);
    if (mapped && mapped->bytes().size() != archive.size()) mapped.reset();
    digest = archive._digest_hex(mapped ? &*mapped : nullptr);
  } catch (...) {
    // A file that could not be written whole cannot match.
  }
  check(release, archive.size(), digest, public_key, _max_size);
  shell::log::trace("verified");

  const std::string& version = release.version;
  const fs::path target = _root / version;
  const fs::path tmp = _root / (version + ".tmp");
  // Claimed before anything is written: a clean-up running meanwhile (the
  // start's, while this is a bundle's background update) never deletes the
  // folder being filled, nor the older one of this version, nor the new one
  // once it counts.
  PathClaim claim(InUseLock(), {target, tmp});
  remove_tree(tmp);
  std::optional<fs::path> old;
  try {
    if (!mapped)
      throw std::runtime_error("cannot read the downloaded archive " + archive._file.string());
    fs::create_directories(_root);
    fill_folder(tmp, *mapped, reuse_from, UNPACKED_FACTOR * _max_size, release.sha256, _durable);
    // Unmapped before the file is renamed: Windows renames no mapped file.
    mapped.reset();
    // The archive becomes the kept one by a rename into the folder, before
    // the folder counts, so that the two count together. It is only an
    // offer of bytes, checked again by the digest of any archive rebuilt
    // from it: one lost to a power cut costs the next update nothing but
    // its reuse, and a failed rename does not fail the install. An entry
    // of that name is replaced.
    std::error_code kept;
    fs::rename(archive._file, tmp / KEPT_ARCHIVE, kept);
    if (!kept) archive._file.clear();

    // An older folder of this version stops counting before the new one
    // takes its name, and is deleted only after that.
    old = _set_aside(target, claim);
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
  {
    // A version installed while a start cleans up may be newer than what
    // that clean-up was told to keep: this process never deletes it.
    const InUseLock lock;
    claim.keep_for_good(lock, target);
  }
  if (!old->empty()) remove_tree(*old);
  // The staging folder goes with `archive`, once no other download uses it.
  return target;
}

}  // namespace shell::bundles
