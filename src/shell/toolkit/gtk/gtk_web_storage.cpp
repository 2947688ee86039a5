// The one web context every window of the process shares, and where its
// engine keeps what pages store: in the folders the shell names, or nowhere.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/toolkit/gtk/gtk_windows.h"
#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

namespace {

// GUI thread only, like every GTK call; the mutex guards against a test or
// a second toolkit made on another thread, not against GTK itself.
std::mutex storage_mutex;
std::optional<WebStorage> chosen_storage;
WebKitWebContext* context = nullptr;

// The engine's default context keeps its data in folders named by the
// program beside the data folder, which nobody removes with the shell. A
// context of our own names the folders instead, or keeps everything in
// memory.
WebKitWebContext* new_context(const std::optional<WebStorage>& storage) {
  if (!storage) {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);  // the context holds it
    return made;
  }
  const std::string data = storage->data.string();
  const std::string cache = storage->cache.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Cookies otherwise live only as long as the process.
  const std::string cookies = (storage->data / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(made),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return made;
}

}  // namespace

void use_web_storage(const std::optional<WebStorage>& storage) {
  std::lock_guard lock(storage_mutex);
  if (context != nullptr) {
    if (chosen_storage != storage) {
      throw std::logic_error("the web engine's storage is already chosen for this process");
    }
    return;
  }
  chosen_storage = storage;
  context = new_context(storage);  // never freed: the windows use it until the process ends
}

WebKitWebContext* shared_web_context() {
  std::lock_guard lock(storage_mutex);
  if (context == nullptr) context = new_context(chosen_storage);
  return context;
}

}  // namespace shell::toolkit
