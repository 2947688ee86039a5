// Events from the program to the page: the core's half. Each event is checked
// and written on the caller's thread, then carried to the GUI loop without
// waiting for it; there it goes to the page at once, or waits in the window's
// held events until the page has loaded.
#include <string>
#include <utility>

#include "shell/toolkit/bridge_message.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {

void WindowHost::emit(WindowId window, const std::string& name, const std::string& payload_json) {
  // Only well-formed events are ever carried: the caller hears of a bad one.
  std::string event = page_event(name, payload_json);
  // A post, not a call: an emitter never waits for the loop, and the one
  // queue of posts and calls keeps each thread's events in order.
  _calls->post([this, window, event = std::move(event)] {
    Window* shown = find(window);
    if (shown == nullptr) return;
    // A page that has not loaded may not have its handlers yet; the held
    // events go out, still in order, as the load finishes.
    if (shown->loading || !shown->loaded) {
      shown->held_events.push_back(event);
      return;
    }
    _native->deliver_event(window, event);
  });
}

void WindowHost::deliver_held_events(WindowId id, Window& window) {
  for (const std::string& event : std::exchange(window.held_events, {})) {
    _native->deliver_event(id, event);
  }
}

}  // namespace shell::toolkit
