// The freedesktop notification service (org.freedesktop.Notifications) over
// GDBus. Calls go out on the caller's thread with a bounded timeout and
// without auto-starting a service; the service's signals (a click, a close)
// arrive on a thread of this adapter's own that runs its own GLib context, so
// that clicks come whether or not anybody runs the GTK loop.
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "shell/log/log.h"
#include "shell/platform/platform.h"
#include "shell/application.h"
#include "shell/toolkit/notifications.h"

namespace shell::toolkit {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr const char* CLICK_ACTION = "default";
constexpr const char* CLICK_LABEL = "開啟";
// A service that takes longer than this to answer counts as absent: a
// notification is never worth holding up the bundle's thread.
constexpr int CALL_TIMEOUT_MS = 2000;
// Clicks remembered for notifications whose id the caller has not yet
// recorded: the service's answer and its signals race across threads.
constexpr std::size_t EARLY_CLICKS = 16;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The session bus's address, as this login has it. GLib's own lookup falls
// back to starting a bus for the X display, which this must never do.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  std::error_code error;
  const std::filesystem::path bus = std::filesystem::path(runtime) / "bus";
  if (!std::filesystem::is_socket(bus, error)) return {};
  gchar* escaped = g_dbus_address_escape_value(bus.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

class DbusNotifications : public NotificationService {
 public:
  explicit DbusNotifications(std::string address) : _address(std::move(address)) {}

  ~DbusNotifications() override {
    if (_connection == nullptr) return;
    g_dbus_connection_signal_unsubscribe(_connection.get(), _action_subscription);
    g_dbus_connection_signal_unsubscribe(_connection.get(), _closed_subscription);
    // Quit from inside the loop: a quit asked before the thread has reached
    // g_main_loop_run() would be forgotten by it, and the join would wait
    // for ever.
    run_on_context([loop = _loop] { g_main_loop_quit(loop); });
    _thread.join();
    g_main_loop_unref(_loop);
    g_main_context_unref(_context);
  }

  bool show(const std::string& title, const std::string& body,
            std::function<void()> clicked) override {
    try {
      GDBusConnection* bus = connection();
      if (bus == nullptr) return false;
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      if (clicked) {
        g_variant_builder_add(&actions, "s", CLICK_ACTION);
        g_variant_builder_add(&actions, "s", CLICK_LABEL);
      }
      // The icon the service shows is the one installed under the application id.
      GVariant* arguments = g_variant_new("(susssasa{sv}i)", APPLICATION_NAME, 0U, APPLICATION_ID,
                                          title.c_str(), body.c_str(), &actions, nullptr, -1);
      GError* raw_error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, SERVICE, OBJECT, SERVICE, "Notify", arguments, G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &raw_error);
      Error error(raw_error);
      if (reply == nullptr) return false;
      guint32 id = 0;
      g_variant_get(reply, "(u)", &id);
      g_variant_unref(reply);
      if (clicked) remember(id, std::move(clicked));
      return true;
    } catch (...) {
      shell::log::error("無法顯示通知", shell::log::describe(std::current_exception()));
      return false;
    }
  }

 private:
  // The bus connection, made on first use; nullptr when there is no bus.
  // A failed attempt is not repeated: the bus of a login does not appear
  // later in the same process.
  GDBusConnection* connection() {
    std::lock_guard lock(_mutex);
    if (std::exchange(_tried, true)) return _connection.get();
    const std::string address = _address.empty() ? session_bus_address() : _address;
    if (address.empty()) return nullptr;
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error);
    Error error(raw_error);
    if (bus == nullptr) return nullptr;
    _connection.reset(bus);
    listen();
    return bus;
  }

  // Subscribes to the service's signals on this adapter's own context and
  // starts the thread that runs it. Under _mutex.
  void listen() {
    _context = g_main_context_new();
    _loop = g_main_loop_new(_context, FALSE);
    // Signal callbacks run on the context that is the thread default while
    // subscribing.
    g_main_context_push_thread_default(_context);
    _action_subscription = g_dbus_connection_signal_subscribe(
        _connection.get(), SERVICE, SERVICE, "ActionInvoked", OBJECT, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DbusNotifications::on_action, this, nullptr);
    _closed_subscription = g_dbus_connection_signal_subscribe(
        _connection.get(), SERVICE, SERVICE, "NotificationClosed", OBJECT, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DbusNotifications::on_closed, this, nullptr);
    g_main_context_pop_thread_default(_context);
    _thread = std::thread([this] {
      shell::platform::set_thread_name("notifications");
      g_main_context_push_thread_default(_context);
      g_main_loop_run(_loop);
      g_main_context_pop_thread_default(_context);
    });
  }

  void remember(guint32 id, std::function<void()> clicked) {
    {
      std::lock_guard lock(_mutex);
      auto early = std::find(_early_clicks.begin(), _early_clicks.end(), id);
      if (early == _early_clicks.end()) {
        _clickable[id] = std::move(clicked);
        return;
      }
      _early_clicks.erase(early);
    }
    // The click came before the service's answer: it runs where every other
    // click runs, on this adapter's thread, not on the caller's.
    run_on_context([clicked = std::move(clicked)] { run_click(clicked); });
  }

  // Runs `task` once on this adapter's thread. Any thread, once listening.
  void run_on_context(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, _context);
    g_source_unref(source);
  }

  static void run_click(const std::function<void()>& clicked) noexcept {
    try {
      clicked();
    } catch (...) {
      shell::log::error("通知點擊的處理失敗", shell::log::describe(std::current_exception()));
    }
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string(action) != CLICK_ACTION) return;
    static_cast<DbusNotifications*>(self)->clicked(id);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto* notifications = static_cast<DbusNotifications*>(self);
    std::lock_guard lock(notifications->_mutex);
    notifications->_clickable.erase(id);
  }

  // A click on notification `id`, which may be another program's (the
  // service tells every listener) or one whose id show() has yet to record.
  // This adapter's thread.
  void clicked(guint32 id) {
    std::function<void()> callback;
    {
      std::lock_guard lock(_mutex);
      auto it = _clickable.find(id);
      if (it == _clickable.end()) {
        _early_clicks.push_back(id);
        if (_early_clicks.size() > EARLY_CLICKS) _early_clicks.pop_front();
        return;
      }
      callback = std::move(it->second);
      _clickable.erase(it);
    }
    run_click(callback);
  }

  const std::string _address;
  std::mutex _mutex;
  bool _tried = false;
  std::unique_ptr<GDBusConnection, GObjectUnref> _connection;
  GMainContext* _context = nullptr;
  GMainLoop* _loop = nullptr;
  std::thread _thread;
  guint _action_subscription = 0;
  guint _closed_subscription = 0;
  std::map<guint32, std::function<void()>> _clickable;
  std::deque<guint32> _early_clicks;
};

}  // namespace

std::unique_ptr<NotificationService> make_dbus_notifications(std::string bus_address) {
  return std::make_unique<DbusNotifications>(std::move(bus_address));
}

}  // namespace shell::toolkit
