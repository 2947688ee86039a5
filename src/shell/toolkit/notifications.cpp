// The engine-neutral side of notifications: plain text, the log line for a
// desktop without a service, and the process's own service.
#include "shell/toolkit/notifications.h"

#include <utility>

#include "shell/log/log.h"

namespace shell::toolkit {

std::string plain_notification_text(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        plain += "&amp;";
        break;
      case '<':
        plain += "&lt;";
        break;
      case '>':
        plain += "&gt;";
        break;
      default:
        plain += c;
    }
  }
  return plain;
}

bool notify(NotificationService& service, const std::string& title, const std::string& body,
            std::function<void()> on_click) {
  // Titles are plain text for every service already; only the body is read
  // as markup by some.
  if (service.show(title, plain_notification_text(body), std::move(on_click))) return true;
  shell::log::info("桌面沒有通知服務，未顯示通知：" + title);
  return false;
}

bool notify(const std::string& title, const std::string& body, std::function<void()> on_click) {
  // Never destroyed: its thread may still deliver a click while the process
  // ends.
  static NotificationService* const service = make_dbus_notifications().release();
  return notify(*service, title, body, std::move(on_click));
}

}  // namespace shell::toolkit
