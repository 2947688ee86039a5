// UTF-8 to UTF-16 for the wide-character Windows functions. Internal to the
// platform layer. Any thread.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace shell::platform {

// Throws std::runtime_error when `text` is not valid UTF-8.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("text is not UTF-8");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  return wide;
}

}  // namespace shell::platform
