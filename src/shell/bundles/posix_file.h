// The few POSIX file operations the bundle store writes with: a descriptor
// that closes itself, a complete write, and the flush of a folder entry.
// Internal to the bundle store. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace shell::bundles {

// Owns an open descriptor (or -1) and closes it on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Closes now, so that a failing close (it can report a late write error)
  // is seen: throws std::system_error with `what` as its text.
  void close(const std::string& what);

 private:
  int fd_;
};

// Writes all `size` bytes, retrying after signals; throws std::system_error
// with `what` as its text on any other failure.
void write_all(int fd, const char* data, std::size_t size, const std::string& what);

// Flushes `folder` itself, so that a rename or a new entry in it survives a
// power loss. Best effort: some file systems refuse to sync a folder, and the
// change is already in place for every reader.
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace shell::bundles
