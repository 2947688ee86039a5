// Whole files as bytes, and paths from UTF-8 text, the same on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// Every byte of `file`. Throws std::runtime_error when it cannot be opened,
// so a test that expected a file sees its absence as such, not as "".
std::string read_bytes(const std::filesystem::path& file);

// Replaces `file` with exactly `bytes`, making its parent folders first.
// Throws std::runtime_error when the write fails.
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

// A path from UTF-8 text, and a name back as UTF-8, on every platform (on
// Windows paths hold UTF-16, and the narrow forms use the ANSI code page).
std::filesystem::path utf8_path(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

}  // namespace testing_support
