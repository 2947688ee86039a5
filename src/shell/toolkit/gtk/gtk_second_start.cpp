// The second start, the GTK adapter's half: the window system's focus
// reports, from which the core knows the window to bring forward. GUI thread.
#include <gtk/gtk.h>

#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {

void GtkWebkitWindows::watch_focus(WindowId id, GtkWidget* window) {
  connect(window, "focus-in-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, SignalTarget* target) -> gboolean {
            target->self->_events->focused(target->id);
            return FALSE;
          }),
          id);
}

}  // namespace shell::toolkit
