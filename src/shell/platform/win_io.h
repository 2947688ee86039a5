// What the Windows files of the platform layer share. Internal to the
// platform layer. Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace shell::platform {

// The HANDLE kept as an integer in a class that also serves POSIX systems.
inline HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Writes all of `bytes` to `file`, in pieces of at most 1 GiB (WriteFile
// takes a 32-bit length). False on failure, with GetLastError set
// (files_win.cpp).
bool write_all(HANDLE file, std::string_view bytes) noexcept;

}  // namespace shell::platform
