// The few POSIX file operations the shell's data-folder files are written and
// read with: a descriptor that closes itself, a complete write, an atomic
// replacement, a bounded read that never blocks, the flushes that make an
// install survive a power loss, and the deletion of a folder tree. Used by
// the bundle store, the settings reading and the release tool. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::bundles {

// Owns an open descriptor (or -1) and closes it on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return _fd; }
  // Closes now, so that a failing close (it can report a late write error)
  // is seen: throws std::system_error with `what` as its text.
  void close(const std::string& what);

 private:
  int _fd;
};

// Writes all `size` bytes, retrying after signals; throws std::system_error
// with `what` as its text on any other failure.
void write_all(int fd, const char* data, std::size_t size, const std::string& what);

// The content of `file` when, once opened, it is a regular file of at most
// `max_bytes` bytes; nothing otherwise (missing, unreadable, a FIFO, a
// device, a folder, larger). The open never blocks (a FIFO without a writer
// does not hold the caller) and a link to a regular file is followed.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes);

// Replaces `file` with `data` so that a reader sees the old or the new text,
// never a mixture, and the new one survives a power loss: "<file>.tmp" is
// removed, created afresh (exclusively, never through a link), written,
// flushed, renamed over `file`, and the folder is flushed
// (platform::sync_folder). Throws std::system_error naming the file that
// failed.
void write_file_atomic(const std::filesystem::path& file, std::string_view data,
                       unsigned mode = 0644);

// Flushes the whole file system that holds the open file or folder `fd`
// (syncfs): every file written before the call is on disk when it returns.
// Throws std::system_error with `what` as its text when the file system
// reports a write error.
void sync_file_system(int fd, const std::string& what);

// Asks the kernel to start writing the open file `fd` to disk now, without
// waiting for it, so that a later flush finds the work done or under way.
// Best effort: a failure only means the later flush does it all.
void start_writeback(int fd) noexcept;

// Deletes `path` and everything below it, never following a symbolic link.
// True when nothing is left; never throws.
bool remove_tree(const std::filesystem::path& path) noexcept;

// Replaces what remove_tree does, so that a test can stage a deletion that
// stops half-way (as an I/O error or a crash leaves it). nullptr restores the
// real one. Returns the previous replacement.
using TreeRemover = bool (*)(const std::filesystem::path&);
TreeRemover replace_tree_remover_for_tests(TreeRemover remover) noexcept;

}  // namespace shell::bundles
