// Events to the page, the GTK/WebKit adapter's half: the event's text goes to
// the top document's bridge world as an argument, never as script text, and
// from there to the page's half. GUI thread.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/toolkit/bridge_message.h"
#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {

// WebKit runs the calls of one view in the order they were made, and a call
// reaches the top frame only.
void GtkWebkitWindows::deliver_event(WindowId id, const std::string& event) {
  Window* window = find(id);
  if (window == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "event", "s", event.c_str());
  // Held here too, so that it outlives the call whether or not WebKit sinks it.
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> packed(
      g_variant_ref_sink(g_variant_dict_end(&arguments)), &g_variant_unref);
  call_in_bridge_world(*window, event_delivery(), packed.get(), nullptr, nullptr);
}

}  // namespace shell::toolkit
