// Durable file writes: the pieces of "write a sibling, flush it, put it in
// place, flush the folder" that differ between operating systems, and the
// append-only file the log writes to.
//
// Implementations: files_posix.cpp (Linux, macOS) and files_win.cpp. Paths are
// std::filesystem paths, so on Windows every name goes through the
// wide-character functions and any Unicode name works. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::platform {

// Creates `file` (or empties an existing one), writes all of `bytes` and
// flushes them to the disk before returning. Throws std::system_error naming
// the file on any failure; the file may then hold part of the bytes.
void write_file_synced(const std::filesystem::path& file, std::string_view bytes);

// Creates `file`, which must not exist yet, open to its owner only, writes
// all of `bytes` and flushes them to the disk: for a secret that must never
// replace another. A symbolic link called `file` counts as existing and is
// not followed. Throws std::system_error with std::errc::file_exists when
// `file` exists, and std::system_error naming the file on any other failure,
// after removing what it created. POSIX gives the file mode 0600 whatever the
// umask; Windows gives it the folder's inherited permissions, which for the
// user's own folders are the user's.
void create_private_file(const std::filesystem::path& file, std::string_view bytes);

// Gives `from` the name `to` in one step, replacing a file already called
// `to`: a reader sees the old file or the new one, never neither. Both are in
// the same folder. On Windows a short-lived sharing violation (a virus scanner
// or indexer looking at the new file) is waited out for up to about a second.
// Throws std::system_error naming `to` when it fails; `to` is then unchanged.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes `folder` itself, so that a rename or a new entry in it survives a
// power loss. Best effort: some file systems refuse to sync a folder, and the
// change is already in place for every reader. Windows flushes the rename
// itself (replace_file writes through), so there it does nothing.
void sync_folder(const std::filesystem::path& folder) noexcept;

// Deletes `path`, a file or a folder with everything below it, never
// following a symbolic link, read-only files included: Windows refuses to
// delete a file with the read-only attribute, so there the attribute of
// every file is cleared first (on the entry itself, never through a link).
// True
// when nothing is left (a missing `path` included); never throws.
bool remove_tree(const std::filesystem::path& path) noexcept;

// A file opened for appending only: every append() goes to the end, even when
// another process appends to the same file, and one append() is one write, so
// that records of different threads never interleave inside a line. Not
// inherited by child processes. Another process may rename the file while it
// is open, on Windows too. Move-only.
class AppendFile {
 public:
  // Opens `file`, creating it when missing. Throws std::system_error.
  explicit AppendFile(const std::filesystem::path& file);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `bytes` at the end. False when the write failed (a full
  // disk): the caller decides whether that matters. Callers serialise their
  // own calls.
  bool append(std::string_view bytes) noexcept;

  // The file's size now, appends of other processes included; nothing when
  // it cannot be read.
  std::optional<std::uint64_t> size() const noexcept;

  // Whether `file` names this open file right now: false once another
  // process renamed it away or put another file in its place, and when
  // `file` is missing.
  bool is_named(const std::filesystem::path& file) const noexcept;

  // Takes, waiting for it, and gives back an exclusive advisory lock on the
  // open file, held against other processes that lock the same file (not
  // the same name): what serialises renaming the log away. The lock covers
  // no byte an append writes, so appends never wait for it. lock() is false
  // when the system refused it.
  bool lock() noexcept;
  void unlock() noexcept;

 private:
  // A POSIX descriptor, or a Windows HANDLE's value; -1 when moved from.
  std::intptr_t _handle;
};

// A regular file mapped read-only into memory, so that a large file is read
// only where it is used, straight from the page cache, instead of copied
// whole first. The file must not shrink while it is mapped: on POSIX systems
// a read beyond its new end raises SIGBUS. Map only files that nothing else
// of this program writes meanwhile. Move-only.
class MappedFile {
 public:
  // Maps `file` when, once opened, it is a regular file of at most
  // `max_bytes` bytes; an empty file gives an empty view. Nothing when it is
  // missing, anything but a regular file, larger, or cannot be mapped. The
  // open never blocks. Never throws.
  static std::optional<MappedFile> open(const std::filesystem::path& file,
                                        std::uint64_t max_bytes) noexcept;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {_data, _size}; }

 private:
  MappedFile(const char* data, std::size_t size) : _data(data), _size(size) {}
  void _unmap() noexcept;

  const char* _data = nullptr;  // nullptr for an empty file
  std::size_t _size = 0;
};

}  // namespace shell::platform
