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

#include "shell/application.h"
#include "shell/log/log.h"
#include "shell/toolkit/notifications.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/notification_service.h"

namespace shell::toolkit {
namespace {

using notification_test::NotifyCall;
using notification_test::PrivateBus;
using notification_test::TestService;

constexpr auto PATIENCE = std::chrono::seconds(60);  // only ever reached by a fault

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
    EXPECT_EQ(calls[i].app_name, std::string(shell::APPLICATION_NAME));
    EXPECT_EQ(calls[i].replaces_id, 0U);
    EXPECT_EQ(calls[i].icon, std::string(shell::APPLICATION_ID));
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
