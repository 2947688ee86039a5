// What the Windows files of the platform layer share. Internal to the
// platform layer. Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace shell::platform {

// The HANDLE kept as an integer in a class that also serves POSIX systems.
inline HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Writes all of `bytes` to `file`, in pieces of at most 1 GiB (WriteFile
// takes a 32-bit length). False on failure, with GetLastError set
// (files_win.cpp).
bool write_all(HANDLE file, std::string_view bytes) noexcept;

// Creates `file`, which must not exist yet, not even as a link, open to
// others as `share` allows, writes all of `bytes`, flushes them to the disk
// and closes it (files_win.cpp). Throws std::system_error with
// std::errc::file_exists when the name is taken, and std::system_error naming
// the file on any other failure, after removing what it created.
void create_new_file_synced(const std::filesystem::path& file, std::string_view bytes, DWORD share);

}  // namespace shell::platform
