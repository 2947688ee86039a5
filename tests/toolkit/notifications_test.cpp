// Desktop notifications against a private D-Bus bus started for the test,
// with a notification service of the test's own that records each Notify
// call and clicks the notification it answered for.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/log/log.h"
#include "shell/toolkit/notifications.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace shell::toolkit {
namespace {

constexpr auto PATIENCE = std::chrono::seconds(60);  // only ever reached by a fault

constexpr const char* SERVICE_XML = R"(<node>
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

// Counts a callback's runs; waits for a count.
class Clicks {
 public:
  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lock(_mutex);
        ++_count;
        _thread = std::this_thread::get_id();
      }
      _changed.notify_all();
    };
  }
  bool wait_for(int count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, PATIENCE, [&] { return _count >= count; });
  }
  int count() {
    std::lock_guard lock(_mutex);
    return _count;
  }
  std::thread::id thread() {
    std::lock_guard lock(_mutex);
    return _thread;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _count = 0;
  std::thread::id _thread;
};

TEST(Notifications, NotifyCarriesPlainTextAndTheClickAction) {
  PrivateBus bus;
  TestService service(bus.address());
  auto notifications = make_dbus_notifications(bus.address());
  struct Case {
    std::string title, body;
    bool clickable;
    std::string sent_body;
  };
  const std::vector<Case> cases{
      {"下載完成", "報表已存到「文件」資料夾", true, "報表已存到「文件」資料夾"},
      {"a < b", "<b>粗體</b> & 1 > 0", false, "&lt;b&gt;粗體&lt;/b&gt; &amp; 1 &gt; 0"},
      {"空白內文", "", false, ""},
      {"&amp; stays", "&amp;", true, "&amp;amp;"},
  };
  std::vector<Clicks> clicks(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(notify(*notifications, c.title, c.body,
                       c.clickable ? clicks[i].callback() : std::function<void()>{}))
        << c.title;
  }
  const std::vector<NotifyCall> calls = service.calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    EXPECT_EQ(calls[i].app_name, "Korvalin");
    EXPECT_EQ(calls[i].replaces_id, 0U);
    EXPECT_EQ(calls[i].icon, "app.korvalin.Korvalin");
    EXPECT_EQ(calls[i].summary, c.title);
    EXPECT_EQ(calls[i].body, c.sent_body);
    const std::vector<std::string> actions =
        c.clickable ? std::vector<std::string>{"default", "開啟"} : std::vector<std::string>{};
    EXPECT_EQ(calls[i].actions, actions);
    EXPECT_EQ(calls[i].hints, 0U);
    EXPECT_EQ(calls[i].timeout, -1);
  }
  // The last clickable one's clicks come last: once it has run, every click
  // the service sent for the first has been seen.
  ASSERT_TRUE(clicks[3].wait_for(1));
  ASSERT_TRUE(clicks[0].wait_for(1));
  EXPECT_EQ(clicks[0].count(), 1);
  EXPECT_EQ(clicks[3].count(), 1);
  EXPECT_NE(clicks[0].thread(), std::this_thread::get_id());
}

TEST(Notifications, WithoutAServiceNotifyLogsAndReturns) {
  PrivateBus bus;  // nobody owns the service's name on it
  testing_support::TempFolder folder;
  const auto log = folder.path() / "launcher.log";
  shell::log::attach_file(log);
  const std::vector<std::pair<const char*, std::string>> cases{
      {"a bus without the service", bus.address()},
      {"no bus at all", "unix:path=" + (folder.path() / "no-bus").string()},
  };
  for (const auto& [what, address] : cases) {
    SCOPED_TRACE(what);
    auto notifications = make_dbus_notifications(address);
    Clicks clicks;
    EXPECT_FALSE(notify(*notifications, std::string("沒有服務：") + what, "", clicks.callback()));
    // A second call finds the same, without a connection left half made.
    EXPECT_FALSE(notify(*notifications, "again", "", {}));
  }
  shell::log::detach();
  const std::string text = testing_support::read_bytes(log);
  for (const auto& [what, address] : cases) {
    EXPECT_NE(text.find(std::string("沒有服務：") + what), std::string::npos) << text;
  }
  EXPECT_NE(text.find("INFO"), std::string::npos) << text;
}

}  // namespace
}  // namespace shell::toolkit
