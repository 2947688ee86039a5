// The URLs a page hands the shell: the app://bundle/ paths it requests, the
// places it navigates to and the mail links it opens. Whatever arrives, a
// served file lies inside the bundle folder and is a regular file, only a
// user's click on a web or mail link leaves the shell, and a mail link keeps
// its address and loses every field but the four allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "shell/text/url.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/navigation.h"

namespace {

namespace fs = std::filesystem;

// A small bundle folder with a file, a nested file, a dot-file and a link
// that leads out of it; made once per process, in the same place each time
// so that runs leave one folder behind, not one each.
const fs::path& bundle_root() {
  static const fs::path root = [] {
    const fs::path base = fs::temp_directory_path() / "fuzz_page_url";
    fs::create_directories(base / "bundle" / "sub");
    std::ofstream(base / "bundle" / "index.html") << "<p>";
    std::ofstream(base / "bundle" / "sub" / "a.js") << "1";
    std::ofstream(base / "bundle" / ".secret") << "s";
    std::ofstream(base / "outside.txt") << "o";
    std::error_code ignored;
    fs::create_symlink(base / "outside.txt", base / "bundle" / "out", ignored);
    return fs::canonical(base / "bundle");
  }();
  return root;
}

bool inside(const fs::path& file, const fs::path& root) {
  const std::string f = file.string(), r = root.string() + "/";
  return f.compare(0, r.size(), r) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  // The first byte chooses how the navigation came about.
  const std::string url(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool new_window = data[0] & 1, click = data[0] & 2, html = data[0] & 4;

  if (const auto file = shell::toolkit::resolve_bundle_file(bundle_root(), url)) {
    std::error_code ec;
    if (!inside(*file, bundle_root()) || !fs::is_regular_file(*file, ec)) std::abort();
    if (file->filename().string().front() == '.') std::abort();
  }

  const std::string scheme = shell::text::url_scheme(url);
  const auto verdict = shell::toolkit::decide_navigation(url, new_window, click, html);
  if (verdict == shell::toolkit::NavigationVerdict::EXTERNAL &&
      (!click || (scheme != "http" && scheme != "https" && scheme != "mailto")))
    std::abort();
  if (shell::text::is_web_url(url) && scheme != "http" && scheme != "https") std::abort();

  const std::string kept = shell::toolkit::page_mailto(url);
  const std::size_t query = url.find('?');
  if (scheme != "mailto" || query == std::string::npos) {
    if (kept != url) std::abort();
  } else if (kept.compare(0, query, url, 0, query) != 0 || kept.size() > url.size()) {
    std::abort();
  }

  if (const auto decoded = shell::text::percent_decode(url);
      decoded && decoded->size() > url.size())
    std::abort();
  return 0;
}
