// Folder trees and the store's small files on POSIX systems: descriptors,
// the *at() calls relative to an open folder, O_EXCL | O_NOFOLLOW for every
// new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "shell/platform/posix_io.h"

namespace shell::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // The kind is judged on what was opened, not on a path that may change.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;

  // The size may change while reading: at most max_bytes + 1 bytes are read,
  // and the extra byte means the file is too large.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() > max_bytes) return std::nullopt;
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

void write_file_atomic(const std::filesystem::path& file, std::string_view data, unsigned mode) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  // A stale temporary file (or whatever someone put in its place) is removed
  // first, so that the exclusive create below starts from a file of our own.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove " + tmp.string());
  Descriptor out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) throw_errno("cannot create " + tmp.string());
  try {
    if (!write_all(out.get(), data)) throw_errno("cannot write " + tmp.string());
    if (::fsync(out.get()) != 0) throw_errno("cannot flush " + tmp.string());
    // A failing close can report a late write error.
    if (::close(out.release()) != 0) throw_errno("cannot write " + tmp.string());
    replace_file(tmp, file);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

OutputFile::~OutputFile() {
  if (_handle >= 0) ::close(static_cast<int>(_handle));
}

void OutputFile::write(std::string_view bytes, const std::string& what) {
  if (!write_all(static_cast<int>(_handle), bytes)) throw_errno(what);
}

void OutputFile::write_at(std::uint64_t offset, std::string_view bytes, const std::string& what) {
  const int fd = static_cast<int>(_handle);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void OutputFile::start_writeback() noexcept {
  platform::start_writeback(static_cast<int>(_handle));
}

// No write-back is started here. Starting each file's as it was closed
// used to let the final flush overlap the unpacking, but with the update
// check running beside the splash's start-up it costs more than it saves:
// the update's share of a whole start was about 40% longer with it
// (bench/update.sh), and the one flush of the file system at the end is
// no slower without it.
void OutputFile::finish(const std::string& what) { close(what); }

void OutputFile::close(const std::string& what) {
  if (::close(static_cast<int>(std::exchange(_handle, -1))) != 0) throw_errno(what);
}

OpenFolder::OpenFolder(const std::filesystem::path& folder)
    : _path(folder), _handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (_handle < 0) throw_errno("cannot open " + folder.string());
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : _path(std::move(other._path)), _handle(std::exchange(other._handle, -1)) {}

OpenFolder::~OpenFolder() {
  if (_handle >= 0) ::close(static_cast<int>(_handle));
}

void OpenFolder::create_folder(const std::string& name) const {
  if (::mkdirat(static_cast<int>(_handle), name.c_str(), 0755) != 0)
    throw_errno("cannot create folder " + name);
}

// Mode 0444 at creation: the descriptor opened here may write all the same,
// and no further call per file is needed to make the file read-only.
OutputFile OpenFolder::create_file(const std::string& name) const {
  const int fd = ::openat(static_cast<int>(_handle), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) throw_errno("cannot create " + name);
  return OutputFile(fd);
}

bool OpenFolder::link_same_file(const OpenFolder& from, const std::string& name, std::uint64_t size,
                                const std::function<bool(std::string_view)>& same) const {
  const int here = static_cast<int>(_handle);
  Descriptor in(::openat(static_cast<int>(from._handle), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return false;
  }
  std::vector<char> buffer(std::min<std::uint64_t>(size + 1, 256 * 1024));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file grew since fstat: not the file that was measured.
    if (total > size || !same({buffer.data(), static_cast<std::size_t>(n)})) return false;
  }
  // No AT_SYMLINK_FOLLOW: a link is never followed to what it points at.
  if (total != size ||
      ::linkat(static_cast<int>(from._handle), name.c_str(), here, name.c_str(), 0) != 0)
    return false;
  // The name is linked, not the descriptor (linking a descriptor needs a
  // privilege): a file renamed over the one read meanwhile is taken back.
  struct stat linked;
  if (::fstatat(here, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
      linked.st_dev == st.st_dev && linked.st_ino == st.st_ino)
    return true;
  ::unlinkat(here, name.c_str(), 0);
  return false;
}

void OpenFolder::flush_file_system(const std::string& what) const {
  if (flush_file_system_of(static_cast<int>(_handle)) != 0) throw_errno(what);
}

}  // namespace shell::platform
