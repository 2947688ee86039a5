/*
 * Checks a URL's scheme and characters, then passes it to the replacement opener if one is set,
 * otherwise to the platform's browser start.
 */
#include "shell/toolkit/external.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "shell/log/log.h"
#include "shell/platform/platform.h"
#include "shell/text/url.h"

namespace shell::toolkit {
namespace {

std::mutex opener_mutex;
// Guarded by opener_mutex; empty means the system opener is used.
ExternalOpener test_opener;

}  // namespace

void open_external(const std::string& url) {
  if (!text::is_web_url(url) && text::url_scheme(url) != "mailto") {
    throw std::invalid_argument("only http, https and mailto URLs can be opened: " + url);
  }
  // Control characters have no place in a URL handed to another program.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    throw std::invalid_argument("URL contains control characters");
  }
  ExternalOpener opener;
  {
    // Copied under the lock but called after it is released: an opener that itself calls
    // set_external_opener() would otherwise deadlock. A call already past this point still uses
    // the old opener after a swap.
    std::lock_guard lock(opener_mutex);
    opener = test_opener;
  }
  if (opener) {
    opener(url);
  } else {
    system_open_url(url);
  }
}

void system_open_url(const std::string& url) {
  try {
    shell::platform::open_in_browser(url);
  } catch (const std::exception& error) {
    shell::log::warning("無法開啟外部連結：" + url + "（" + error.what() + "）");
  }
}

ExternalOpener set_external_opener(ExternalOpener opener) {
  std::lock_guard lock(opener_mutex);
  return std::exchange(test_opener, std::move(opener));
}

}  // namespace shell::toolkit
