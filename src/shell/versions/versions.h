// Bundle version texts: three dotted groups of ASCII decimal digits
// (1 to 4, 1 to 4, 1 to 6 digits, leading zeros allowed, nothing else),
// ordered numerically. Invalid texts are never rejected by the ordering:
// they sort as the oldest possible version. Pure functions, any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace shell::versions {

// (major, minor, patch); (-1, -1, -1) for the key of an invalid text.
using Triple = std::array<long, 3>;

inline constexpr Triple INVALID_KEY = {-1, -1, -1};

// The parsed triple, or nothing when `v` is not a valid version text.
std::optional<Triple> parse(std::string_view v);

// The sort key: the parsed triple, or INVALID_KEY.
Triple key(std::string_view v);

// True only when `a` is valid and its key is greater than the key of `b`.
bool newer(std::string_view a, std::string_view b);

}  // namespace shell::versions
