#include "shell/bundles/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "shell/platform/files.h"

namespace shell::bundles {
namespace {

std::atomic<TreeRemover> replaced_remover{nullptr};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (_fd >= 0) ::close(_fd);
}

void UniqueFd::close(const std::string& what) {
  if (::close(std::exchange(_fd, -1)) != 0) throw_errno(what);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // The kind is judged on what was opened, not on a path that may change.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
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
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) throw_errno("cannot create " + tmp.string());
  try {
    write_all(out.get(), data.data(), data.size(), "cannot write " + tmp.string());
    if (::fsync(out.get()) != 0) throw_errno("cannot flush " + tmp.string());
    out.close("cannot write " + tmp.string());
    if (::rename(tmp.c_str(), file.c_str()) != 0) throw_errno("cannot rename into " + file.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  platform::sync_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}

void sync_file_system(int fd, const std::string& what) {
  if (::syncfs(fd) != 0) throw_errno(what);
}

void start_writeback(int fd) noexcept {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool remove_tree(const std::filesystem::path& path) noexcept {
  if (const TreeRemover remover = replaced_remover.load()) return remover(path);
  try {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
  } catch (...) {
    // Out of memory while listing a folder: what is left stays for later.
    return false;
  }
}

TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept {
  return replaced_remover.exchange(remover);
}

}  // namespace shell::bundles
