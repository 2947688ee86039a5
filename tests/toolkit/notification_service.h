// A notification service of the tests' own on a private D-Bus bus: it
// records each Notify call and clicks the notification it answered for.
// Shared by the tests of notifications in C++ and through the bundle API.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace notification_test {

inline constexpr const char* SERVICE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// What one Notify call carried.
struct NotifyCall {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::size_t hints = 0;
  gint32 timeout = 0;
};

// A notification service on the bus at `address`, on a thread of its own.
// For each notification with actions it clicks: first a click on some other
// program's notification, then the default action twice and another action
// once, so that a notification run more than once or on the wrong action
// shows.
class TestService {
 public:
  explicit TestService(const std::string& address) {
    GError* error = nullptr;
    _bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (_bus == nullptr) throw std::runtime_error(error->message);
    _context = g_main_context_new();
    _loop = g_main_loop_new(_context, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SERVICE_XML, nullptr);
    static const GDBusInterfaceVTable vtable{&TestService::method, nullptr, nullptr, {}};
    g_main_context_push_thread_default(_context);
    _registration = g_dbus_connection_register_object(_bus, "/org/freedesktop/Notifications",
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      nullptr);
    g_main_context_pop_thread_default(_context);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        _bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned == nullptr) throw std::runtime_error("the test service could not take its name");
    g_variant_unref(owned);
    _thread = std::thread([this] {
      g_main_context_push_thread_default(_context);
      g_main_loop_run(_loop);
      g_main_context_pop_thread_default(_context);
    });
  }

  ~TestService() {
    g_dbus_connection_unregister_object(_bus, _registration);
    g_main_loop_quit(_loop);
    _thread.join();
    g_main_loop_unref(_loop);
    g_main_context_unref(_context);
    g_dbus_connection_close_sync(_bus, nullptr, nullptr);
    g_object_unref(_bus);
  }

  std::vector<NotifyCall> calls() {
    std::lock_guard lock(_mutex);
    return _calls;
  }

 private:
  static void method(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<TestService*>(self);
    NotifyCall call;
    const gchar *app_name, *icon, *summary, *body;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &call.replaces_id, &icon, &summary,
                  &body, &actions, &hints, &call.timeout);
    call.app_name = app_name;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.push_back(action);
    g_variant_iter_free(actions);
    call.hints = g_variant_n_children(hints);
    g_variant_unref(hints);
    const guint32 id = ++service->_last_id;
    {
      std::lock_guard lock(service->_mutex);
      service->_calls.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    if (call.actions.empty()) return;
    const auto click = [&](guint32 which, const char* what) {
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", which, what), nullptr);
    };
    click(id + 1000, "default");
    click(id, "other");
    click(id, "default");
    click(id, "default");
  }

  GDBusConnection* _bus = nullptr;
  GMainContext* _context = nullptr;
  GMainLoop* _loop = nullptr;
  guint _registration = 0;
  std::thread _thread;
  guint32 _last_id = 40;  // the service's thread only
  std::mutex _mutex;
  std::vector<NotifyCall> _calls;
};

// A private bus for one test, gone with it.
class PrivateBus {
 public:
  PrivateBus() : _bus(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(_bus); }
  ~PrivateBus() {
    g_test_dbus_down(_bus);
    g_object_unref(_bus);
  }
  std::string address() const { return g_test_dbus_get_bus_address(_bus); }

 private:
  GTestDBus* _bus;
};

}  // namespace notification_test
