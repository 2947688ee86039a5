// StagedArchive and Store::stage: a download written into the bundles
// folder as it arrives, hashed on the way.
#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "shell/bundles/in_use.h"
#include "shell/bundles/store.h"
#include "shell/platform/files.h"
#include "shell/signing/signing.h"

namespace fs = std::filesystem;

namespace shell::bundles {
namespace {

// How much of the archive is appended between two starts of its
// write-back: its pages then go to the disk while the download goes on, and
// the flush before the new folder counts finds little of it left to write.
// A download mostly waits for the network, so this costs it next to
// nothing; the unpacking, which waits for nothing, starts no write-back.
constexpr std::uint64_t WRITEBACK_STEP = 1024 * 1024;

// A name no other download of this process or another one is using.
std::string random_name() {
  std::random_device random;
  char name[32];
  std::snprintf(name, sizeof name, "%08x%08x.zip", random(), random());
  return name;
}

// The digest so far is dropped once OpenSSL fails: it then cannot match,
// and the install refuses the archive as it refuses any wrong digest.
std::unique_ptr<signing::Sha256> new_digest() {
  try {
    return std::make_unique<signing::Sha256>();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace

StagedArchive::StagedArchive(fs::path folder, std::unique_ptr<PathClaim> claim, fs::path file,
                             platform::OutputFile out, std::uint64_t max_size)
    : _folder(std::move(folder)),
      _claim(std::move(claim)),
      _file(std::move(file)),
      _out(std::move(out)),
      _digest(new_digest()),
      _max_size(max_size) {}

StagedArchive::StagedArchive(StagedArchive&& other) noexcept
    : _folder(other._folder),
      _claim(std::move(other._claim)),
      _file(std::exchange(other._file, {})),
      _out(std::move(other._out)),
      _digest(std::move(other._digest)),
      _size(other._size),
      _max_size(other._max_size),
      _unflushed(other._unflushed),
      _placed(other._placed) {
  other._out.reset();
}

StagedArchive::~StagedArchive() {
  _out.reset();
  // Created read-only, which Windows deletes only once that is cleared.
  if (!_file.empty()) platform::remove_tree(_file);
  if (!_claim) return;
  // The staging folder goes too once no other download of this process uses
  // it. Decided under the lock that stage() claims it under, so that a
  // download that has just claimed it never finds it gone before its file
  // is made. A non-empty one stays.
  std::error_code ignored;
  const InUseLock lock;
  _claim->release(lock);
  if (!lock.in_use(_folder)) fs::remove(_folder, ignored);
}

void StagedArchive::append(std::string_view bytes) {
  if (_placed) return place(_size, bytes);
  if (bytes.size() > _max_size - _size) throw BundleError("內容包太大");
  if (!_out) throw std::logic_error("the staged archive is already closed");
  _out->write(bytes, "cannot write " + _file.string());
  if (_digest) {
    try {
      _digest->update(bytes);
    } catch (const std::runtime_error&) {
      _digest.reset();
    }
  }
  _size += bytes.size();
  _written(bytes.size());
}

void StagedArchive::place(std::uint64_t offset, std::string_view bytes) {
  if (offset > _max_size || bytes.size() > _max_size - offset) throw BundleError("內容包太大");
  if (!_out) throw std::logic_error("the staged archive is already closed");
  _out->write_at(offset, bytes, "cannot write " + _file.string());
  _placed = true;
  _digest.reset();
  _size = std::max(_size, offset + bytes.size());
  _written(bytes.size());
}

void StagedArchive::_written(std::uint64_t bytes) {
  _unflushed += bytes;
  if (_unflushed >= WRITEBACK_STEP) {
    _out->start_writeback();
    _unflushed = 0;
  }
}

void StagedArchive::_close() {
  if (_out) {
    // The rest of the file starts out too; the flush of the install finds
    // it under way.
    _out->start_writeback();
    platform::OutputFile out = std::move(*_out);
    _out.reset();
    out.close("cannot write " + _file.string());
  }
}

std::string StagedArchive::_digest_hex(const platform::MappedFile* file) const {
  try {
    if (_placed) {
      // Read back from the page cache the pieces were just written to.
      return file && file->bytes().size() == _size ? signing::sha256_hex(file->bytes())
                                                   : std::string();
    }
    return _digest ? _digest->hex() : std::string();
  } catch (const std::runtime_error&) {
    return {};
  }
}

StagedArchive Store::stage() const {
  const fs::path folder = _root / STAGING_FOLDER;
  // Claimed before it is made: from here on neither a clean-up nor the end
  // of another download removes it.
  auto claim = std::make_unique<PathClaim>(InUseLock(), std::vector<fs::path>{folder});
  fs::create_directories(folder);
  const platform::OpenFolder open(folder);
  // A name taken by another download (random, so hardly ever) is drawn again.
  for (int attempt = 0;; ++attempt) {
    const std::string name = random_name();
    std::optional<platform::OutputFile> out;
    try {
      out.emplace(open.create_file(name));
    } catch (const std::system_error&) {
      if (attempt >= 8) throw;
      continue;
    }
    return StagedArchive(folder, std::move(claim), folder / name, std::move(*out), _max_size);
  }
}

}  // namespace shell::bundles
