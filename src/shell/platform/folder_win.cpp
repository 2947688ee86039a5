// Folder trees and the store's small files on Windows, through full wide
// paths (std::filesystem::path holds UTF-16 there). Windows has no creation
// relative to a folder handle in its documented API, so the folder's path is
// kept; CREATE_NEW refuses an existing name, link or not, as O_EXCL does, and
// FILE_FLAG_OPEN_REPARSE_POINT stands for O_NOFOLLOW wherever a file is opened.
// FlushFileBuffers on each file stands in for the one flush of the volume,
// which Windows grants only to administrators.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "shell/platform/win_io.h"

namespace fs = std::filesystem;

namespace shell::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

fs::path under(const fs::path& folder, const std::string& name) {
  return folder / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  std::error_code ec;
  // A link to a regular file counts; devices, pipes and folders do not.
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.resize(static_cast<std::size_t>(size));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  // The file grew after the size was read: read no further than the cap.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return data;
}

void write_file_atomic(const fs::path& file, std::string_view data, unsigned) {
  fs::path tmp = file;
  tmp += ".tmp";
  // A stale temporary file (or whatever someone put in its place) is removed
  // first, so that the exclusive create below starts from a file of our own.
  // When it cannot go (a hard link held open elsewhere), nothing is written.
  std::error_code ec;
  fs::remove(tmp, ec);
  if (ec) throw std::system_error(ec, "cannot remove " + tmp.string());
  std::error_code ignored;
  try {
    // Shared for reading and deleting: a reader of the old text, or the
    // replacement of this file right after, must not be refused.
    create_new_file_synced(tmp, data, FILE_SHARE_READ | FILE_SHARE_DELETE);
    replace_file(tmp, file);
  } catch (...) {
    fs::remove(tmp, ignored);
    throw;
  }
  sync_folder(file.parent_path());
}

OutputFile::OutputFile(OutputFile&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

OutputFile::~OutputFile() {
  if (_handle != -1) ::CloseHandle(as_handle(_handle));
}

void OutputFile::write(std::string_view bytes, const std::string& what) {
  if (!write_all(as_handle(_handle), bytes)) throw_last_error(what);
}

void OutputFile::write_at(std::uint64_t offset, std::string_view bytes, const std::string& what) {
  // On a handle opened without FILE_FLAG_OVERLAPPED, the offset in the
  // OVERLAPPED structure places a synchronous write; the file pointer then
  // moves past it, so it is put back for write() to continue where it was.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(as_handle(_handle), LARGE_INTEGER{}, &position, FILE_CURRENT))
    throw_last_error(what);
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!::WriteFile(as_handle(_handle), bytes.data(), chunk, &written, &at) || written == 0)
      throw_last_error(what);
    bytes.remove_prefix(written);
    offset += written;
  }
  if (!::SetFilePointerEx(as_handle(_handle), position, nullptr, FILE_BEGIN))
    throw_last_error(what);
}

void OutputFile::close(const std::string& what) {
  if (!::CloseHandle(as_handle(std::exchange(_handle, -1)))) throw_last_error(what);
}

// Windows has no call that starts a file's write-back without waiting for
// it; the flush at the end does the work.
void OutputFile::start_writeback() noexcept {}

void OutputFile::finish(const std::string& what) {
  HANDLE handle = as_handle(std::exchange(_handle, -1));
  const bool flushed = ::FlushFileBuffers(handle);
  const DWORD error = ::GetLastError();
  if (!::CloseHandle(handle)) throw_last_error(what);
  if (!flushed) throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

OpenFolder::OpenFolder(const fs::path& folder) : _path(folder), _handle(-1) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                            "cannot open " + folder.string());
  }
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : _path(std::move(other._path)), _handle(std::exchange(other._handle, -1)) {}

OpenFolder::~OpenFolder() = default;

void OpenFolder::create_folder(const std::string& name) const {
  if (!::CreateDirectoryW(under(_path, name).c_str(), nullptr))
    throw_last_error("cannot create folder " + name);
}

// The read-only attribute at creation: the handle opened here may write all
// the same, and no further call per file is needed to make the file
// read-only.
OutputFile OpenFolder::create_file(const std::string& name) const {
  HANDLE handle = ::CreateFileW(under(_path, name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_READONLY | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("cannot create " + name);
  return OutputFile(reinterpret_cast<std::intptr_t>(handle));
}

bool OpenFolder::link_same_file(const OpenFolder& from, const std::string& name, std::uint64_t size,
                                const std::function<bool(std::string_view)>& same) const {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and then is
  // not a plain file. Shared for reading only: while the handle is open
  // nobody can open the file for writing, delete it or rename another file
  // over it, so the name linked below is still the file read.
  HANDLE handle = ::CreateFileW(under(from._path, name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseHandle(handle); }
  } closer{handle};
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) != size)
    return false;
  std::vector<char> buffer(std::min<std::uint64_t>(size + 1, 256 * 1024));
  std::uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return false;
    if (n == 0) break;
    total += n;
    if (total > size || !same({buffer.data(), n})) return false;
  }
  return total == size &&
         ::CreateHardLinkW(under(_path, name).c_str(), under(from._path, name).c_str(), nullptr);
}

// Every file was flushed as it was finished (OutputFile::finish).
void OpenFolder::flush_file_system(const std::string&) const {}

}  // namespace shell::platform
