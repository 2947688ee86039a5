// GTK 3 specifics of the GTK/WebKit backend, kept apart so that a move to
// GTK 4 / WebKitGTK 6 touches only this file. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace shell::toolkit::gtk_compat {

// Paints the window itself in `color`, so that the frames shown before the
// web view has drawn are not white. GTK 3 deprecated the direct setter
// (gtk_widget_override_background_color); a window-local CSS provider is
// its replacement there. GTK 4 would need the same through its own CSS API.
inline void set_window_background(GtkWindow* window, const GdkRGBA& color) {
  std::unique_ptr<char, decltype(&g_free)> text(gdk_rgba_to_string(&color), &g_free);
  const std::string css = std::string("window { background-color: ") + text.get() + "; }";
  std::unique_ptr<GtkCssProvider, decltype(&g_object_unref)> provider(gtk_css_provider_new(),
                                                                      &g_object_unref);
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Asks GTK 3 to close the window as its close button would: "delete-event",
// then destruction unless a handler objects. (GTK 4: gtk_window_close too.)
inline void close_as_user(GtkWindow* window) { gtk_window_close(window); }

}  // namespace shell::toolkit::gtk_compat
