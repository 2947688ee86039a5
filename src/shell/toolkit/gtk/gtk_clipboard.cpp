// The clipboard, the GTK adapter's half: GDK_SELECTION_CLIPBOARD, the one
// that copy and paste use (not the primary selection of a mouse selection).
// GUI thread.
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {
namespace {

GtkClipboard* desktop_clipboard() {
  return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
}

void text_received(GtkClipboard*, const gchar* text, gpointer data) noexcept {
  std::unique_ptr<ClipboardDone> done(static_cast<ClipboardDone*>(data));
  try {
    (*done)(text == nullptr ? nullptr : std::make_shared<std::string>(text));
  } catch (...) {
    // The core's answer throws nothing; nothing may reach GTK regardless.
  }
}

}  // namespace

// gtk_clipboard_request_text() rather than gtk_clipboard_wait_for_text():
// the wait runs a loop of its own inside the caller's, where every other
// window's events would run out of turn; the request answers through the
// one loop instead.
void GtkWebkitWindows::request_clipboard_text(ClipboardDone done) {
  gtk_clipboard_request_text(desktop_clipboard(), &text_received,
                             new ClipboardDone(std::move(done)));
}

// gtk_clipboard_set_text() also marks the text as one to keep: gtk_main()
// hands it to the desktop's clipboard keeper when the loop ends, so that it
// can still be pasted once this process is gone. Doing that at every change
// (gtk_clipboard_store()) would instead run a nested loop here until the
// keeper has copied the text, each time.
void GtkWebkitWindows::set_clipboard_text(const std::string& text) {
  // GTK measures the text in a gint.
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
    throw std::invalid_argument("clipboard text is larger than the clipboard can carry");
  }
  gtk_clipboard_set_text(desktop_clipboard(), text.c_str(), static_cast<gint>(text.size()));
}

}  // namespace shell::toolkit
