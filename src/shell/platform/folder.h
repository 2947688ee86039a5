// Building a folder tree through a handle on its top folder, as the bundle
// store installs an archive: names are taken relative to that folder, files
// are created exclusively, read-only and never through a link, an unchanged
// file can be hard-linked from another folder, and one flush puts everything written on
// the disk. Also the store's small files: a bounded read that never blocks,
// and the atomic, durable replacement of a file.
//
// Implementations: folder_posix.cpp with flush_linux.cpp or flush_mac.cpp,
// and folder_win.cpp. Any thread; a handle may be shared by threads that
// create different names in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell::platform {

// The content of `file` when, once opened, it is a regular file of at most
// `max_bytes` bytes; nothing otherwise (missing, unreadable, a FIFO, a
// device, a folder, larger). The open never blocks (a FIFO without a writer
// does not hold the caller) and a link to a regular file is followed.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes);

// Replaces `file` with `data` so that a reader sees the old or the new text,
// never a mixture, and the new one survives a power loss: "<file>.tmp" is
// removed, created afresh (exclusively, never through a link), written,
// flushed, put in place of `file` (replace_file) and the folder is flushed
// (sync_folder). `mode` is the POSIX permission of a new file (before the
// umask). Throws std::system_error naming the file that failed.
void write_file_atomic(const std::filesystem::path& file, std::string_view data,
                       unsigned mode = 0644);

// A file being written, created by OpenFolder::create_file. Move-only.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`; throws std::system_error with `what` as its text.
  void write(std::string_view bytes, const std::string& what);
  // Writes all of `bytes` at `offset`, leaving the position that write()
  // continues from where it was: for a file assembled out of order. Throws
  // std::system_error with `what` as its text.
  void write_at(std::uint64_t offset, std::string_view bytes, const std::string& what);
  // Starts writing what was written so far to the disk without waiting for
  // it and without closing the file: for a long file written piece by piece,
  // so that its pages go out while it grows rather than all at a later
  // flush. Best effort; does nothing where the system cannot (macOS,
  // Windows).
  void start_writeback() noexcept;
  // Closes a file that a later OpenFolder::flush_file_system must put on
  // the disk, as close() does. Where that flush cannot cover the file by
  // itself (Windows), the file is flushed here first.
  void finish(const std::string& what);
  // Closes the file, so that a late write error is seen: throws
  // std::system_error with `what` as its text. Never flushes it: for a file
  // that need not reach the disk with the tree it is in.
  void close(const std::string& what);

 private:
  friend class OpenFolder;
  explicit OutputFile(std::intptr_t handle) : _handle(handle) {}
  std::intptr_t _handle;  // a descriptor or a HANDLE's value; -1 once closed
};

// A handle on an existing folder. Names passed to its functions are
// relative paths with "/" between components, already checked by the
// caller: no empty, "." or ".." components. Move-only.
class OpenFolder {
 public:
  // Throws std::system_error naming `folder` when it cannot be opened.
  explicit OpenFolder(const std::filesystem::path& folder);
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&&) = delete;
  OpenFolder(const OpenFolder&) = delete;
  ~OpenFolder();

  // Creates the folder `name`, whose parent exists. Throws
  // std::system_error naming it.
  void create_folder(const std::string& name) const;
  // Creates the file `name`, which must not exist yet, not even as a link,
  // read-only from the start: mode 0444 on POSIX systems, the read-only
  // attribute on Windows. Only the returned OutputFile writes it; every later
  // open for writing is refused (a POSIX superuser excepted), while the file
  // can still be replaced by a rename (POSIX) and deleted. Throws
  // std::system_error naming it.
  OutputFile create_file(const std::string& name) const;
  // Gives the file `name` of `from` the same name here, as a hard link (one
  // file with two names), when it is a read-only regular file (not a link)
  // of exactly `size` bytes and `same` accepts its bytes: they are handed to
  // it piece by piece, in order, and it returns false at the first piece
  // that differs. The file linked is the one read: one renamed into its
  // place meanwhile is not linked. A writable file is never linked, since a
  // writer may already hold it open. False, with nothing created, when it
  // cannot (any of the above, a name already taken, another volume, no hard
  // links there).
  bool link_same_file(const OpenFolder& from, const std::string& name, std::uint64_t size,
                      const std::function<bool(std::string_view)>& same) const;
  // Puts everything written so far in the tree under this folder on the
  // disk, and waits for it: one flush of the whole volume where the system
  // has one, else one per file and folder with the drive's cache emptied
  // once. Throws std::system_error with `what` as its text when the volume
  // reports a write error.
  void flush_file_system(const std::string& what) const;

 private:
  std::filesystem::path _path;
  std::intptr_t _handle;  // a folder descriptor on POSIX systems; unused on Windows
};

}  // namespace shell::platform
