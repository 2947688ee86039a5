// Durable writes on POSIX systems: fsync for files and folders, rename(2) for
// the atomic replacement.

#include "shell/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/platform/posix_io.h"

namespace shell::platform {
namespace {

[[noreturn]] void throw_errno(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

bool write_all(int fd, std::string_view bytes) noexcept {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_file_synced(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(file);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), file.string());
  }
  // A failing close can report a late write error.
  if (::close(fd) != 0) throw_errno(file);
}

void create_private_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw_errno(file);
  // fchmod: the umask may have taken the owner's own bits away.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(file.c_str());
    throw std::system_error(error, std::generic_category(), file.string());
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(file.c_str());
    throw std::system_error(error, std::generic_category(), file.string());
  }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(to);
}

void sync_folder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

AppendFile::AppendFile(const std::filesystem::path& file)
    : _handle(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  if (_handle < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  }
}

AppendFile::AppendFile(AppendFile&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (_handle >= 0) ::close(static_cast<int>(_handle));
    _handle = std::exchange(other._handle, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (_handle >= 0) ::close(static_cast<int>(_handle));
}

// One write(2) on an O_APPEND descriptor lands at the end as a whole.
bool AppendFile::append(std::string_view bytes) noexcept {
  return _handle >= 0 && write_all(static_cast<int>(_handle), bytes);
}

std::optional<std::uint64_t> AppendFile::size() const noexcept {
  struct stat info;
  if (_handle < 0 || ::fstat(static_cast<int>(_handle), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool AppendFile::is_named(const std::filesystem::path& file) const noexcept {
  struct stat open_file, named;
  return _handle >= 0 && ::fstat(static_cast<int>(_handle), &open_file) == 0 &&
         ::stat(file.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// flock belongs to the open file, not to the byte range, and never stops a
// write: appends of other processes go on while one of them holds it.
bool AppendFile::lock() noexcept {
  if (_handle < 0) return false;
  while (::flock(static_cast<int>(_handle), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void AppendFile::unlock() noexcept {
  if (_handle >= 0) ::flock(static_cast<int>(_handle), LOCK_UN);
}

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& file,
                                           std::uint64_t max_bytes) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      static_cast<std::uint64_t>(info.st_size) <= max_bytes;
  void* data = MAP_FAILED;
  if (usable && info.st_size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  // The mapping does not need the descriptor.
  ::close(fd);
  if (!usable) return std::nullopt;
  if (info.st_size == 0) return MappedFile(nullptr, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return MappedFile(static_cast<const char*>(data), static_cast<std::size_t>(info.st_size));
}

void MappedFile::_unmap() noexcept {
  if (_data) ::munmap(const_cast<char*>(_data), _size);
  _data = nullptr;
  _size = 0;
}

// POSIX deletes a read-only file like any other: its folder's permission
// counts, not the file's.
bool remove_tree(const std::filesystem::path& path) noexcept {
  try {
    // remove_all deletes a link itself, never what it points at.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec && !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  } catch (...) {
    // Out of memory while listing a folder: what is left stays for later.
    return false;
  }
}

}  // namespace shell::platform
