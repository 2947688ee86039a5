#include "shell/toolkit/bundle_files.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <system_error>

#include "shell/text/url.h"

namespace shell::toolkit {
namespace fs = std::filesystem;
namespace {

// Guards current_folder; setter and getter copy the path while holding it, so no reference
// outlives the lock.
std::mutex folder_mutex;
std::optional<fs::path> current_folder;

// Compares whole components, so /srv/app-old is not within /srv/app although the text starts the
// same. It looks at names only, so both paths must already be canonical.
bool within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

void set_bundle_folder(const fs::path& folder) {
  std::lock_guard lock(folder_mutex);
  current_folder = folder;
}

std::optional<fs::path> bundle_folder() {
  std::lock_guard lock(folder_mutex);
  return current_folder;
}

std::optional<fs::path> resolve_bundle_file(const fs::path& root, const std::string& url_path) {
  // A malformed escape refuses the request instead of passing through.
  const std::optional<std::string> decoded = text::percent_decode(url_path);
  if (!decoded || decoded->empty()) return std::nullopt;
  // Only plain relative names: no NUL, no backslash (a separator elsewhere),
  // no leading slash, and no component that is empty, "." or "..", or a
  // dot-file (which also covers hidden folders such as .git).
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return std::nullopt;
  }
  fs::path relative;
  size_t start = 0;
  // The `<=` gives a trailing slash one more round: for "a/", start reaches 2, the size, so the
  // part is empty and the name is refused.
  while (start <= decoded->size()) {
    size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string part = decoded->substr(start, end - start);
    if (part.empty() || part.front() == '.') return std::nullopt;
    relative /= part;
    start = end + 1;
  }
  std::error_code ec;
  // The root is resolved too: if it were reached through a link, its own files' real paths would
  // not begin with it.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Symbolic links are followed, but the file they lead to must still lie
  // inside the bundle folder.
  const fs::path real_file = fs::canonical(real_root / relative, ec);
  if (ec || !within(real_file, real_root) || !fs::is_regular_file(real_file, ec)) {
    return std::nullopt;
  }
  return real_file;
}

std::optional<fs::path> bundle_file_for_url(const std::string& uri) {
  const std::string prefix = BUNDLE_URL_PREFIX;
  if (uri.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string path = uri.substr(prefix.size());
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  path = path.substr(0, path.find_first_of("?#"));
  const auto root = bundle_folder();
  return root ? resolve_bundle_file(*root, path) : std::nullopt;
}

std::string mime_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::string extension = file.extension().string();
  // tolower() is undefined for negative char values, hence the unsigned char parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace shell::toolkit
