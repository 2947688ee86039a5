// The GTK adapter's half of window placement, size and state: the window
// system's calls, and its reports passed on to the core. GtkWindow sizes
// are the content's and its positions the frame's (gravity north-west), in
// logical pixels, as the core counts them. GUI thread.
#include <gtk/gtk.h>

#include <utility>

#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {
namespace {

// A hidden window is hidden whatever else it is, a minimised one minimised.
WindowState state_of(GdkWindowState flags) {
  if (flags & GDK_WINDOW_STATE_WITHDRAWN) return WindowState::HIDDEN;
  if (flags & GDK_WINDOW_STATE_ICONIFIED) return WindowState::MINIMIZED;
  if (flags & GDK_WINDOW_STATE_FULLSCREEN) return WindowState::FULLSCREEN;
  if (flags & GDK_WINDOW_STATE_MAXIMIZED) return WindowState::MAXIMIZED;
  return WindowState::NORMAL;
}

}  // namespace

void GtkWebkitWindows::place(WindowId id, const WindowSpec& spec) {
  Window* window = find(id);
  GtkWindow* gtk = GTK_WINDOW(window->widget);
  if (spec.position) {
    gtk_window_move(gtk, spec.position->x, spec.position->y);
  } else {
    gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    window->centre_frame = true;
  }
  if (spec.min_size) {
    // On the view, so that the limit is the content's, as the core counts sizes.
    gtk_widget_set_size_request(GTK_WIDGET(window->view), spec.min_size->width,
                                spec.min_size->height);
  }
  // Before the window is mapped these are its first state, with no
  // intermediate one for the user to see.
  if (spec.fullscreen) gtk_window_fullscreen(gtk);
  if (spec.maximized) gtk_window_maximize(gtk);
  if (spec.on_top) gtk_window_set_keep_above(gtk, TRUE);

  // X reports every step of a drag; the core hears the latest one once per
  // frame, and the last one always: each report asks for one tick.
  connect(window->widget, "configure-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, SignalTarget* target) -> gboolean {
            target->self->report_geometry_soon(target->id);
            return FALSE;
          }),
          id);
  // Reported at once, with the geometry too: an unmapped window's frame
  // clock may not tick again.
  connect(window->widget, "window-state-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, SignalTarget* target) -> gboolean {
            target->self->report_state(target->id);
            target->self->report_geometry(target->id);
            return FALSE;
          }),
          id);
  connect(window->widget, "map-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, SignalTarget* target) -> gboolean {
            target->self->centre_frame(target->id);
            return FALSE;
          }),
          id);
  if (spec.hidden) {
    gtk_widget_show(GTK_WIDGET(window->view));
  } else {
    gtk_widget_show_all(window->widget);
  }
  report_geometry(id);
}

void GtkWebkitWindows::report_geometry(WindowId id) {
  Window* window = find(id);
  if (window == nullptr) return;
  GtkWindow* gtk = GTK_WINDOW(window->widget);
  Size size;
  Position position;
  gtk_window_get_size(gtk, &size.width, &size.height);
  gtk_window_get_position(gtk, &position.x, &position.y);
  _events->geometry_changed(id, size, position);
}

void GtkWebkitWindows::report_geometry_soon(WindowId id) {
  Window* window = find(id);
  if (window == nullptr || window->geometry_pending) return;
  window->geometry_pending = true;
  gtk_widget_add_tick_callback(
      window->widget,
      +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* target = static_cast<SignalTarget*>(data);
        if (Window* shown = target->self->find(target->id)) {
          shown->geometry_pending = false;
          target->self->report_geometry(target->id);
        }
        return G_SOURCE_REMOVE;
      },
      new SignalTarget{this, id}, +[](gpointer data) { delete static_cast<SignalTarget*>(data); });
}

void GtkWebkitWindows::report_geometry_unless_mapped(WindowId id) {
  Window* window = find(id);
  if (window != nullptr && !gtk_widget_get_mapped(window->widget)) report_geometry(id);
}

// GTK centres the content, so the frame's title bar hangs above the centre;
// the user sees the frame. A window maximised or full screen first, or moved
// before it was shown, keeps its place.
void GtkWebkitWindows::centre_frame(WindowId id) {
  Window* window = find(id);
  if (window == nullptr || !std::exchange(window->centre_frame, false)) return;
  GdkWindow* gdk = gtk_widget_get_window(window->widget);
  if (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    return;
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk),
                           &area);
  const int x = area.x + (area.width - frame.width) / 2;
  const int y = area.y + (area.height - frame.height) / 2;
  if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(window->widget), x, y);
}

void GtkWebkitWindows::report_state(WindowId id) {
  Window* window = find(id);
  if (window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(window->widget);
  const bool shown = gdk != nullptr && gtk_widget_get_visible(window->widget);
  _events->state_changed(id, shown ? state_of(gdk_window_get_state(gdk)) : WindowState::HIDDEN);
}

void GtkWebkitWindows::resize(WindowId id, Size size) {
  if (Window* window = find(id)) {
    gtk_window_resize(GTK_WINDOW(window->widget), size.width, size.height);
    report_geometry_unless_mapped(id);
  }
}

void GtkWebkitWindows::move(WindowId id, Position position) {
  if (Window* window = find(id)) {
    window->centre_frame = false;
    gtk_window_move(GTK_WINDOW(window->widget), position.x, position.y);
    report_geometry_unless_mapped(id);
  }
}

void GtkWebkitWindows::set_min_size(WindowId id, Size size) {
  if (Window* window = find(id)) {
    gtk_widget_set_size_request(GTK_WIDGET(window->view), size.width, size.height);
    report_geometry_unless_mapped(id);
  }
}

void GtkWebkitWindows::minimize(WindowId id) {
  if (Window* window = find(id)) gtk_window_iconify(GTK_WINDOW(window->widget));
}

void GtkWebkitWindows::maximize(WindowId id) {
  if (Window* window = find(id)) gtk_window_maximize(GTK_WINDOW(window->widget));
}

void GtkWebkitWindows::restore(WindowId id) {
  if (Window* window = find(id)) {
    GtkWindow* gtk = GTK_WINDOW(window->widget);
    gtk_window_deiconify(gtk);
    gtk_window_unfullscreen(gtk);
    gtk_window_unmaximize(gtk);
  }
}

void GtkWebkitWindows::set_fullscreen(WindowId id, bool on) {
  if (Window* window = find(id)) {
    on ? gtk_window_fullscreen(GTK_WINDOW(window->widget))
       : gtk_window_unfullscreen(GTK_WINDOW(window->widget));
  }
}

void GtkWebkitWindows::hide(WindowId id) {
  if (Window* window = find(id)) gtk_widget_hide(window->widget);
}

void GtkWebkitWindows::show(WindowId id) {
  if (Window* window = find(id)) gtk_widget_show(window->widget);
}

void GtkWebkitWindows::focus(WindowId id) {
  if (Window* window = find(id)) gtk_window_present(GTK_WINDOW(window->widget));
}

void GtkWebkitWindows::set_on_top(WindowId id, bool on) {
  if (Window* window = find(id)) gtk_window_set_keep_above(GTK_WINDOW(window->widget), on);
}

}  // namespace shell::toolkit
