// Menus and files dropped on a window, the GTK adapter's half: a GtkMenuBar
// above the view with a GtkAccelGroup for the shortcuts, and the view's drag
// signals taken over for drops from outside, so that WebKit never opens a
// dropped file as the page. GUI thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {
namespace {

// Where a window's menu parts hang, as data on its GtkWindow: the box that
// holds the bar and the view, and the bar and accelerators on show.
constexpr const char* BOX_KEY = "korvalin-content-box";
constexpr const char* BAR_KEY = "korvalin-menu-bar";
constexpr const char* ACCELS_KEY = "korvalin-menu-accels";
constexpr const char* ITEM_KEY = "korvalin-menu-item";

guint keyval(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return GDK_KEY_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return GDK_KEY_0 + (key[0] - '0');
  if (key.size() > 1 && key[0] == 'F') return GDK_KEY_F1 + (std::stoi(key.substr(1)) - 1);
  if (key == "Delete") return GDK_KEY_Delete;
  if (key == "Escape") return GDK_KEY_Escape;
  if (key == "Enter") return GDK_KEY_Return;
  if (key == "Tab") return GDK_KEY_Tab;
  return GDK_KEY_space;
}

GdkModifierType modifiers(unsigned bits) {
  unsigned mask = 0;
  if ((bits & Shortcut::CTRL) != 0) mask |= GDK_CONTROL_MASK;
  if ((bits & Shortcut::SHIFT) != 0) mask |= GDK_SHIFT_MASK;
  if ((bits & Shortcut::ALT) != 0) mask |= GDK_MOD1_MASK;
  if ((bits & Shortcut::SUPER) != 0) mask |= GDK_SUPER_MASK;
  return GdkModifierType(mask);
}

// A drag that did not start in this program: only those can carry the
// desktop's files, and only those are kept from the page.
bool from_outside(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr;
}

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  }
  return false;
}

// The local files among a drop's URIs; anything but a file: URI of this
// machine is ignored.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    if (path != nullptr && local && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

GtkWidget* GtkWebkitWindows::content_box(WindowId id, GtkWidget* window, GtkWidget* view) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_widget_show(box);
  g_object_set_data(G_OBJECT(window), BOX_KEY, box);

  // Each handler runs before WebKit's own and ends the signal there for a
  // drag from outside; drags inside the page stay WebKit's.
  connect(view, "drag-motion",
          G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                         SignalTarget*) -> gboolean {
            if (!from_outside(context)) return FALSE;
            gdk_drag_status(context, offers_uris(context) ? GDK_ACTION_COPY : GdkDragAction(0),
                            time);
            return TRUE;
          }),
          id);
  connect(view, "drag-leave",
          G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, SignalTarget*) {
            if (from_outside(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
          }),
          id);
  connect(view, "drag-drop",
          G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                         SignalTarget*) -> gboolean {
            if (!from_outside(context)) return FALSE;
            if (offers_uris(context)) {
              gtk_drag_get_data(widget, context, uri_list(), time);
            } else {
              gtk_drag_finish(context, FALSE, FALSE, time);
            }
            return TRUE;
          }),
          id);
  connect(view, "drag-data-received",
          G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                         GtkSelectionData* data, guint, guint time, SignalTarget* target) {
            if (!from_outside(context)) return;
            g_signal_stop_emission_by_name(widget, "drag-data-received");
            std::vector<std::string> paths = local_paths(data);
            gtk_drag_finish(context, !paths.empty(), FALSE, time);
            if (!paths.empty()) target->self->_events->files_dropped(target->id, std::move(paths));
          }),
          id);
  return box;
}

void GtkWebkitWindows::set_menu(WindowId id, const MenuBar* menu) {
  Window* window = find(id);
  if (window == nullptr) return;
  GObject* top = G_OBJECT(window->widget);
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(top, BAR_KEY))) {
    gtk_widget_destroy(old);
    g_object_set_data(top, BAR_KEY, nullptr);
  }
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(top, ACCELS_KEY))) {
    gtk_window_remove_accel_group(GTK_WINDOW(window->widget), old);
    g_object_set_data(top, ACCELS_KEY, nullptr);
  }
  if (menu == nullptr) return;

  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window->widget), accels);
  g_object_unref(accels);  // the window holds it
  g_object_set_data(top, ACCELS_KEY, accels);

  GtkWidget* bar = gtk_menu_bar_new();
  // Labels are the bundle's plain text: no mnemonics, no markup.
  std::function<void(GtkWidget*, const std::vector<MenuEntry>&)> fill =
      [&](GtkWidget* shell, const std::vector<MenuEntry>& entries) {
        for (const MenuEntry& entry : entries) {
          GtkWidget* item = nullptr;
          if (entry.kind == MenuEntrySpec::Kind::SEPARATOR) {
            item = gtk_separator_menu_item_new();
          } else {
            item = gtk_menu_item_new_with_label(entry.label.c_str());
          }
          if (entry.kind == MenuEntrySpec::Kind::SUBMENU) {
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
            fill(submenu, entry.entries);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
          } else if (entry.kind == MenuEntrySpec::Kind::ACTION) {
            g_object_set_data_full(
                G_OBJECT(item), ITEM_KEY, new std::uint64_t(entry.item),
                +[](gpointer data) { delete static_cast<std::uint64_t*>(data); });
            connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, SignalTarget* target) {
                      const auto* number =
                          static_cast<std::uint64_t*>(g_object_get_data(G_OBJECT(item), ITEM_KEY));
                      target->self->_events->menu_item_activated(target->id, *number);
                    }),
                    id);
            if (entry.shortcut) {
              gtk_widget_add_accelerator(item, "activate", accels, keyval(entry.shortcut->key),
                                         modifiers(entry.shortcut->modifiers), GTK_ACCEL_VISIBLE);
            }
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        }
      };
  for (const Menu& top_menu : *menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(top_menu.label.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
    fill(submenu, top_menu.entries);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  }
  auto* box = static_cast<GtkWidget*>(g_object_get_data(top, BOX_KEY));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  g_object_set_data(top, BAR_KEY, bar);
}

}  // namespace shell::toolkit
