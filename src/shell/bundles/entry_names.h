// Entry names of a bundle archive: how they are read from libzip, which ones
// are refused, and the path each gives below the destination. Internal to
// the acceptance plan (plan.cpp). Any thread.
#pragma once

#include <zip.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bundles {

// Longest accepted entry name in bytes, and most path components in one. No
// bundle comes near either; without them one name of 65,535 bytes could ask
// for thousands of nested folders.
inline constexpr std::size_t MAX_NAME_BYTES = 1024;
inline constexpr std::size_t MAX_NAME_COMPONENTS = 64;

// Every entry's name in central-directory order: decoded as the format says
// (UTF-8 only with flag bit 11, code page 437 otherwise) and cut where its
// stored form has a first NUL. Throws std::runtime_error when libzip cannot
// give a name or the names cannot be read consistently.
std::vector<std::string> entry_names(std::string_view archive, zip_t* za);

// True for a name the shell refuses: absolute, beginning with "/" or "\",
// holding ":" or "\" or a ".." component, longer than MAX_NAME_BYTES, or of
// more than MAX_NAME_COMPONENTS components (empty and "." ones not counted).
bool is_unsafe(std::string_view name);

// The entry's path below the destination: components joined by "/", with
// empty and "." components dropped.
std::string normalise(std::string_view name);

}  // namespace shell::bundles
