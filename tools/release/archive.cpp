/*
 * Packs a bundle folder into a ZIP archive whose entries carry fixed times and permissions in
 * sorted order, so neither file metadata nor the order of the folder walk shows in the result.
 * Names are collected and vetted first, then the contents are read into memory, packed into a
 * memory buffer and read back. The result must pass the shell's own archive check before it is
 * returned. Writing to disk comes last, so a failure in any earlier step leaves the output path
 * untouched.
 */
#include "archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "shell/bundles/plan.h"
#include "shell/platform/folder.h"
#include "shell/bundles/store.h"
#include "shell/bundles/zip_archive.h"
#include "shell/text/utf8.h"

namespace fs = std::filesystem;

namespace release {
namespace {

using shell::bundles::Zip;
using shell::bundles::ZipSource;

// 1980-01-01 00:00:00, the earliest MS-DOS time: set as DOS fields directly,
// because a time_t would go through the packer's local time zone.
constexpr zip_uint16_t DOS_TIME = 0;
// DOS dates hold the years since 1980 from bit 9, the month from bit 5 and the day below: 0, 1, 1
// gives 33, which is 1980-01-01.
constexpr zip_uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;
// The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--. Each entry gets it, so
// executable bits on disk are not carried over.
constexpr zip_uint32_t FILE_ATTRIBUTES = 0100644u << 16;

// The files to pack, relative names in generic form, sorted bytewise.
std::vector<std::string> collect(const fs::path& bundle_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused as well; a missing path
  // ends in the same error.
  if (!fs::is_directory(fs::symlink_status(bundle_dir, ec)))
    throw std::runtime_error("not a folder: " + bundle_dir.string());
  std::vector<std::string> names;
  // The iterator does not descend into linked folders by default, so such a link reaches the
  // symbolic link check below.
  for (auto it = fs::recursive_directory_iterator(bundle_dir); it != fs::end(it); ++it) {
    const fs::path& path = it->path();
    const std::string name = fs::relative(path, bundle_dir).generic_string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      // Folders get no entry of their own, so an empty one leaves no trace in the archive;
      // __pycache__ is not even entered.
      if (path.filename() == "__pycache__") it.disable_recursion_pending();
      continue;
    }
    if (fs::is_symlink(status))
      throw std::runtime_error(
          "cannot pack a symbolic link (the shell unpacks plain files only): " + name);
    if (!fs::is_regular_file(status))
      throw std::runtime_error("cannot pack a special file: " + name);
    // Skipped only after the checks above, so a symbolic link named x.pyc is still an error.
    if (path.extension() == ".pyc") continue;
    // Names are stored as UTF-8 with the format's UTF-8 flag; anything else
    // would be read back as code page 437 under another name.
    if (!shell::text::valid_utf8(name)) throw std::runtime_error("file name is not UTF-8: " + name);
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
      throw std::runtime_error("the shell refuses names holding '\\' or ':': " + name);
    names.push_back(name);
  }
  // A folder holding nothing but skipped files counts as empty too.
  if (names.empty()) throw std::runtime_error("no files to pack in " + bundle_dir.string());
  // The walk's order is unspecified; sorting fixes the entry order. Bytewise means "B.py" comes
  // before "a.py".
  std::sort(names.begin(), names.end());
  return names;
}

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::ostringstream out;
  // For an empty file this sets failbit on `out`, which is not consulted, so the result is an
  // empty string.
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return out.str();
}

std::string pack_to_bytes(const fs::path& bundle_dir) {
  const std::vector<std::string> names = collect(bundle_dir);
  // libzip reads the contents when the archive is closed, so they stay here.
  std::vector<std::string> contents;
  // Filled in the order of `names`, so contents[i] belongs to names[i] in the loop below.
  contents.reserve(names.size());
  for (const std::string& name : names) contents.push_back(read_file(bundle_dir / name));

  zip_error_t error;
  zip_error_init(&error);
  ZipSource buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw std::runtime_error("cannot create an archive: " + zip_message(&error));
  // On success the archive takes over a reference to the source. The zip_source_keep below adds
  // another, without which zip_close would free the bytes before they are read back.
  Zip za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!za) throw std::runtime_error("cannot create an archive: " + zip_message(&error));
  // The archive's bytes stay in the buffer source after zip_close.
  zip_source_keep(buffer.get());

  for (std::size_t i = 0; i < names.size(); ++i) {
    zip_source_t* data = zip_source_buffer(za.get(), contents[i].data(), contents[i].size(), 0);
    if (data == nullptr)
      throw std::runtime_error("cannot add " + names[i] + ": " + zip_strerror(za.get()));
    const zip_int64_t index = zip_file_add(za.get(), names[i].c_str(), data, ZIP_FL_ENC_UTF_8);
    // Only a successful add hands the source to the archive, so on failure it must be freed here.
    if (index < 0) {
      zip_source_free(data);
      throw std::runtime_error("cannot add " + names[i] + ": " + zip_strerror(za.get()));
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    // The compression level is part of what fixes the output: another level can give other bytes
    // for the same files.
    if (zip_set_file_compression(za.get(), idx, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(za.get(), idx, DOS_TIME, DOS_DATE, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), idx, 0, ZIP_OPSYS_UNIX, FILE_ATTRIBUTES) != 0)
      throw std::runtime_error("cannot add " + names[i] + ": " + zip_strerror(za.get()));
  }
  // zip_close frees the archive only on success. After a failure `za` still owns it and cleans up
  // as the exception leaves.
  if (zip_close(za.get()) != 0)
    throw std::runtime_error("cannot write the archive: " + std::string(zip_strerror(za.get())));
  za.release();  // zip_close freed it

  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size may be used only if its valid flag is set, and the source must be open before it can
  // be read.
  if (zip_source_stat(buffer.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(buffer.get()) != 0)
    throw std::runtime_error("cannot read the archive back");
  bytes.resize(st.size);
  const zip_int64_t n = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  // A short read counts as a failure, as otherwise the tail of `bytes` would be left as zeros.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    throw std::runtime_error("cannot read the archive back");

  // What the shell itself would say about the result, checked here so that a
  // release it refuses is never produced.
  check_acceptance(bytes);
  return bytes;
}

void check_acceptance(std::string_view archive) {
  // Tested first, so an oversized archive is never parsed; one of exactly MAX_SIZE bytes passes.
  if (archive.size() > shell::bundles::MAX_SIZE)
    throw std::runtime_error("the archive is " + std::to_string(archive.size()) +
                             " bytes, more than the shell accepts (" +
                             std::to_string(shell::bundles::MAX_SIZE) + ")");
  try {
    shell::bundles::check_archive(archive,
                                  shell::bundles::UNPACKED_FACTOR * shell::bundles::MAX_SIZE);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the shell would refuse this archive: ") + e.what());
  }
}

void pack_to_file(const fs::path& bundle_dir, const fs::path& out) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." as far as the path exists, so `out` need not exist
  // yet. On an error it returns an empty path, which the emptiness test below keeps from matching
  // every output path.
  const fs::path dir = fs::weakly_canonical(bundle_dir, ec);
  const fs::path file = fs::weakly_canonical(fs::absolute(out), ec);
  // Compares whole path components: for the folder /a/bundle, /a/bundle/x.zip is refused but
  // /a/bundle2/x.zip is allowed. An archive inside the folder would be packed into the next one.
  const auto [end, rest] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  if (!dir.empty() && end == dir.end())
    throw std::runtime_error("the archive must not be written inside the bundle folder: " +
                             out.string());
  shell::platform::write_file_atomic(out, pack_to_bytes(bundle_dir));
}

}  // namespace release
