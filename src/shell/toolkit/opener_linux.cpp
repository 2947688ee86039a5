// The Linux system opener: GIO's default handler for the URL's scheme
// (what xdg-open would pick), started directly, never through a shell.
#include <gio/gio.h>

#include <memory>

#include "shell/log/log.h"
#include "shell/toolkit/external.h"

namespace toolkit {

void system_open_url(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, &g_error_free);
    shell::log::warning("無法開啟外部連結：" + url + "（" + (error ? error->message : "") + "）");
  }
}

}  // namespace toolkit
