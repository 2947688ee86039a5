#include "shell/bundles/in_use.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

namespace shell::bundles {
namespace fs = std::filesystem;
namespace {

std::mutex record_mutex;
// Path -> number of claims; a version this process installed stays at one
// or more for good.
std::map<fs::path, int> claims;

// Two Store values may name the same bundles folder differently (relative,
// with "." or a trailing separator): the record compares one form.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

void drop(const fs::path& path) {
  const auto found = claims.find(path);
  if (found != claims.end() && --found->second == 0) claims.erase(found);
}

}  // namespace

InUseLock::InUseLock() : _lock(record_mutex) {}

bool InUseLock::in_use(const fs::path& path) const { return claims.contains(normal(path)); }

PathClaim::PathClaim(const InUseLock& lock, std::vector<fs::path> paths) {
  for (auto& path : paths) add(lock, std::move(path));
}

PathClaim::PathClaim(PathClaim&& other) noexcept : _paths(std::exchange(other._paths, {})) {}

PathClaim::~PathClaim() {
  if (_paths.empty()) return;
  const InUseLock lock;
  release(lock);
}

void PathClaim::add(const InUseLock&, fs::path path) {
  path = normal(path);
  ++claims[path];
  _paths.push_back(std::move(path));
}

void PathClaim::release(const InUseLock&) {
  for (const auto& path : _paths) drop(path);
  _paths.clear();
}

void PathClaim::keep_for_good(const InUseLock&, const fs::path& path) {
  const auto found = std::find(_paths.begin(), _paths.end(), normal(path));
  // The claim's count stays: it is simply never dropped.
  if (found != _paths.end()) _paths.erase(found);
}

}  // namespace shell::bundles
