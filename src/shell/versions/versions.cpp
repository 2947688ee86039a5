#include "shell/versions/versions.h"

#include <charconv>
#include <cstddef>

namespace shell::versions {
namespace {

// Most digits each group may hold: major, minor, patch.
constexpr std::array<std::size_t, 3> MAX_DIGITS = {4, 4, 6};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Scanned by hand rather than with std::regex: the grammar is three bounded
// runs of ASCII digits, which a scanner states exactly, without anchors that
// might accept a trailing line end or character classes that depend on the
// locale, and cheaply enough to run on every entry of the bundles folder.
std::optional<Triple> parse(std::string_view v) {
  Triple parts{};
  std::size_t pos = 0;
  for (std::size_t group = 0; group < parts.size(); ++group) {
    if (group > 0) {
      if (pos >= v.size() || v[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < v.size() && is_ascii_digit(v[pos])) ++pos;
    const std::size_t digits = pos - start;
    if (digits == 0 || digits > MAX_DIGITS[group]) return std::nullopt;
    // At most six digits: from_chars cannot overflow a long here.
    std::from_chars(v.data() + start, v.data() + pos, parts[group]);
  }
  if (pos != v.size()) return std::nullopt;
  return parts;
}

Triple key(std::string_view v) { return parse(v).value_or(INVALID_KEY); }

bool newer(std::string_view a, std::string_view b) {
  const auto parsed = parse(a);
  return parsed && *parsed > key(b);
}

}  // namespace shell::versions
