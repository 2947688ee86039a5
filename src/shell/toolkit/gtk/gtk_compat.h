// A few GTK 3 calls whose replacements differ between GTK versions (each
// note says how), gathered so that their reasons are written once. The rest
// of toolkit/gtk/ calls GTK 3 and WebKitGTK 4.1 directly: a move to GTK 4 /
// WebKitGTK 6 is a port of the whole folder, not of this file alone. GUI
// thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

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

// Names the program for the window system: on X11 the instance part of
// every window's WM_CLASS, on Wayland the application id. Before gtk_init,
// so that the display connection is made under this name too.
// (GTK 4: the same.)
inline void set_program_name(const char* name) { g_set_prgname(name); }

// Sets the class part of every window's WM_CLASS on X11. After gtk_init:
// GTK 3 derives the class from the program name while it initialises
// (capitalising its first letter) and overwrites anything set before.
// (GTK 4 has no separate class: the program name serves.)
inline void set_program_class(const char* program_class) { gdk_set_program_class(program_class); }

// Gives every window made afterwards the icon `name` of the icon theme. When
// the theme has no icon of that name (a package folder used where it was
// unpacked, never added to a menu), the readable ones of the PNG files
// `fallback` are used instead, one per size; a file that is missing or
// unreadable is passed over. Returns whether the windows got an icon. After
// gtk_init. (GTK 4 knows icon names only: the fallback folder would join the
// theme's search path there.)
inline bool set_default_icon(const char* name, const std::vector<std::string>& fallback) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) {
    gtk_window_set_default_icon_name(name);
    return true;
  }
  GList* icons = nullptr;
  for (const std::string& file : fallback) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  if (icons == nullptr) return false;
  gtk_window_set_default_icon_list(icons);  // takes its own references
  g_list_free_full(icons, g_object_unref);
  return true;
}

}  // namespace shell::toolkit::gtk_compat
