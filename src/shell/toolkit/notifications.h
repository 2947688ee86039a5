// Desktop notifications: a title and a plain-text body shown by the desktop's
// notification service, and a callback for a click on it. A desktop without
// such a service is normal (a bare X session, a server): showing then does
// nothing but log, and never fails the caller. Internal to the toolkit;
// bundles reach it as notify().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell::toolkit {

// The desktop's notification service, as one adapter speaks to it (the
// freedesktop interface on the session bus under Linux).
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows a notification with `title` and `body` (body markup the service
  // would read: the caller escapes it) and returns at once. `clicked`, when
  // not empty, is offered as the notification's default action and is called
  // at most once, on the adapter's own thread, when the user clicks it.
  // Returns false when there is no service to show it; waits for the service
  // a bounded time only, and never starts one. Throws nothing. Any thread.
  virtual bool show(const std::string& title, const std::string& body,
                    std::function<void()> clicked) = 0;
};

// The freedesktop notification service on the D-Bus bus at `bus_address`;
// an empty address means the session bus of this login (never one started
// for the purpose). Connects on the first show(). Any thread.
std::unique_ptr<NotificationService> make_dbus_notifications(std::string bus_address = {});

// Escapes `text` so that a service reading markup shows it literally: '&',
// '<' and '>' become entities, everything else is kept.
std::string plain_notification_text(std::string_view text);

// Shows `title` and `body` as plain text through `service`, with `on_click`
// (may be empty) as its click. Without a service it logs one INFO line and
// returns false. Throws nothing. Any thread.
bool notify(NotificationService& service, const std::string& title, const std::string& body,
            std::function<void()> on_click);

// The same through the process's own service, the session bus's, made on
// first use and kept for the life of the process. Any thread.
bool notify(const std::string& title, const std::string& body, std::function<void()> on_click);

}  // namespace shell::toolkit
