// Durable writes on Windows: FlushFileBuffers for files, MoveFileExW writing
// through for the atomic replacement, an append-only handle for the log.

#include "shell/platform/files.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/platform/win_io.h"

namespace shell::platform {
namespace {

[[noreturn]] void throw_last_error(const std::filesystem::path& path) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          path.string());
}

}  // namespace

bool write_all(HANDLE file, std::string_view bytes) noexcept {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

void write_file_synced(const std::filesystem::path& file, std::string_view bytes) {
  // Shared for reading and deleting: a reader of the old text, or the
  // replacement of this file right after, must not be refused.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(file);
  if (!write_all(handle, bytes) || !::FlushFileBuffers(handle)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    throw std::system_error(static_cast<int>(error), std::system_category(), file.string());
  }
  if (!::CloseHandle(handle)) throw_last_error(file);
}

void create_new_file_synced(const std::filesystem::path& file, std::string_view bytes,
                            DWORD share) {
  // CREATE_NEW fails on any existing name, a link included, and
  // FILE_FLAG_OPEN_REPARSE_POINT keeps a link from ever being followed: the
  // file written is always one this call made.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      throw std::system_error(std::make_error_code(std::errc::file_exists), file.string());
    }
    throw std::system_error(static_cast<int>(error), std::system_category(), file.string());
  }
  bool ok = write_all(handle, bytes) && ::FlushFileBuffers(handle);
  DWORD error = ok ? 0 : ::GetLastError();
  if (!::CloseHandle(handle) && ok) {
    ok = false;
    error = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(file.c_str());
    throw std::system_error(static_cast<int>(error), std::system_category(), file.string());
  }
}

void create_private_file(const std::filesystem::path& file, std::string_view bytes) {
  // No sharing until the secret is complete.
  create_new_file_synced(file, bytes, 0);
}

// rename() refuses an existing target on Windows; MoveFileExW replaces it in
// one step. Virus scanners and the search indexer open new files for a moment
// and make the move fail with a sharing violation (or access denied, while a
// delete is pending): those are waited out, for about a second at most.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  using namespace std::chrono_literals;
  constexpr int ATTEMPTS = 10;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD error = ::GetLastError();
    const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                           error == ERROR_ACCESS_DENIED;
    if (!transient || attempt == ATTEMPTS) {
      throw std::system_error(static_cast<int>(error), std::system_category(), to.string());
    }
    std::this_thread::sleep_for(100ms);
  }
}

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, and
// Windows offers no flush of a folder's entries besides.
void sync_folder(const std::filesystem::path&) noexcept {}

AppendFile::AppendFile(const std::filesystem::path& file) : _handle(-1) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, atomically, as O_APPEND does. FILE_READ_DATA only because
  // LockFileEx wants read or write access. FILE_SHARE_DELETE lets any
  // process rename the file while it is open. The handle is not inheritable.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + file.string());
  }
  _handle = reinterpret_cast<std::intptr_t>(handle);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (_handle != -1) ::CloseHandle(as_handle(_handle));
    _handle = std::exchange(other._handle, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (_handle != -1) ::CloseHandle(as_handle(_handle));
}

bool AppendFile::append(std::string_view bytes) noexcept {
  return _handle != -1 && write_all(as_handle(_handle), bytes);
}

std::optional<std::uint64_t> AppendFile::size() const noexcept {
  LARGE_INTEGER size;
  if (_handle == -1 || !::GetFileSizeEx(as_handle(_handle), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool AppendFile::is_named(const std::filesystem::path& file) const noexcept {
  if (_handle == -1) return false;
  // No access asked for, only the identity: opens whatever else holds it.
  HANDLE named = ::CreateFileW(file.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION open_info, named_info;
  const bool same = ::GetFileInformationByHandle(as_handle(_handle), &open_info) &&
                    ::GetFileInformationByHandle(named, &named_info) &&
                    open_info.dwVolumeSerialNumber == named_info.dwVolumeSerialNumber &&
                    open_info.nFileIndexHigh == named_info.nFileIndexHigh &&
                    open_info.nFileIndexLow == named_info.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

namespace {

// Windows locks are byte ranges that also stop other handles' writes there:
// one byte far beyond any size the log reaches keeps appends free.
OVERLAPPED lock_range() {
  OVERLAPPED range{};
  range.OffsetHigh = 0x7FFFFFFF;
  return range;
}

}  // namespace

bool AppendFile::lock() noexcept {
  if (_handle == -1) return false;
  OVERLAPPED range = lock_range();
  return ::LockFileEx(as_handle(_handle), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
}

void AppendFile::unlock() noexcept {
  if (_handle == -1) return;
  OVERLAPPED range = lock_range();
  ::UnlockFileEx(as_handle(_handle), 0, 1, 0, &range);
}

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& file,
                                           std::uint64_t max_bytes) noexcept {
  // Others may read the file meanwhile but not write it: a mapped file that
  // changes under its reader is what the contract rules out.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size;
  const bool usable = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileSizeEx(handle, &size) &&
                      static_cast<std::uint64_t>(size.QuadPart) <= max_bytes &&
                      static_cast<std::uint64_t>(size.QuadPart) <= SIZE_MAX;
  const void* data = nullptr;
  if (usable && size.QuadPart > 0) {
    if (HANDLE mapping = ::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
      // The view keeps the mapping and the file open by itself.
      data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      ::CloseHandle(mapping);
    }
  }
  ::CloseHandle(handle);
  if (!usable) return std::nullopt;
  if (size.QuadPart == 0) return MappedFile(nullptr, 0);
  if (!data) return std::nullopt;
  return MappedFile(static_cast<const char*>(data), static_cast<std::size_t>(size.QuadPart));
}

void MappedFile::_unmap() noexcept {
  if (_data) ::UnmapViewOfFile(_data);
  _data = nullptr;
  _size = 0;
}

namespace {

// Clears the read-only attribute of the file `entry`, through a handle on
// the entry itself (FILE_FLAG_OPEN_REPARSE_POINT): a link swapped in for it
// is left as it is, never followed.
void clear_read_only(const std::filesystem::path& entry) {
  HANDLE file = ::CreateFileW(entry.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO info;
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) &&
      (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // Times of 0 are left unchanged.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info);
  }
  ::CloseHandle(file);
}

// The same for every file below `folder`; a link is not descended into.
void clear_read_only_below(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) clear_read_only_below(folder / name);
    else if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) clear_read_only(folder / name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
  try {
    // A link (or junction) at the top is deleted as itself, with nothing
    // below it touched.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) clear_read_only_below(path);
      else if (attributes & FILE_ATTRIBUTE_READONLY) clear_read_only(path);
    }
    std::error_code ec;
    // remove_all deletes a link itself, never what it points at.
    std::filesystem::remove_all(path, ec);
    return !ec && !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  } catch (...) {
    // Out of memory while listing a folder: what is left stays for later.
    return false;
  }
}

}  // namespace shell::platform
