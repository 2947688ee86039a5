// The second start in the core, over the fake adapter: the bundle's
// subscribers, or else which window comes forward; under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolkit/fake_toolkit.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::WindowId;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::spec;

// The windows the adapter was asked to focus, in order.
std::vector<WindowId> focused(const FakeToolkit& tk) {
  std::vector<WindowId> ids;
  for (const std::string& line : tk.events()) {
    if (line.starts_with("focus ")) ids.push_back(std::stoull(line.substr(6)));
  }
  return ids;
}

// A second start as the listener passes it on: from a thread of its own.
void second_start_from_elsewhere(FakeToolkit& tk) {
  std::thread listener([&] { tk.second_start(); });
  listener.join();
  tk.run_pending();
}

TEST(SecondStart, EachSubscriberRunsOncePerStartAndNoWindowIsRaised) {
  FakeToolkit tk;
  const WindowId window = tk.create_window(spec("main"));
  ASSERT_TRUE(tk.report_focus(window));
  std::atomic<int> first{0}, second{0};
  std::thread subscriber([&] { tk.on_second_start([&] { ++first; }); });
  subscriber.join();
  tk.on_second_start([&] {
    ++second;
    throw std::runtime_error("a subscriber that fails");  // logged; the others still run
  });
  tk.on_second_start({});  // an empty subscriber is none
  tk.run_pending();

  second_start_from_elsewhere(tk);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  second_start_from_elsewhere(tk);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(focused(tk), std::vector<WindowId>{});
}

// Without subscribers: the open window that last had the focus; a window
// that never had it counts from when it was made, after every focused one.
TEST(SecondStart, WithoutSubscribersTheLastFocusedOpenWindowComesForward) {
  struct Case {
    const char* name;
    std::vector<int> focus;   // windows 0..2 reported focused, in order
    std::vector<int> closed;  // then closed
    std::optional<int> raised;
  };
  const std::vector<Case> cases = {
      {"none focused yet: the newest", {}, {}, 2},
      {"the one focused", {0}, {}, 0},
      {"the last of several", {0, 1, 2, 0}, {}, 0},
      {"its own focus again", {1, 0, 1}, {}, 1},
      {"the last one closed: the one before", {0, 1}, {1}, 0},
      {"every focused one closed: the newest open", {1}, {1}, 2},
      {"the newest closed too", {2, 1}, {2, 1}, 0},
      {"none open", {0}, {0, 1, 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit tk;
    std::vector<WindowId> windows;
    for (const char* title : {"a", "b", "c"}) windows.push_back(tk.create_window(spec(title)));
    for (int i : c.focus) ASSERT_TRUE(tk.report_focus(windows[i]));
    for (int i : c.closed) ASSERT_TRUE(tk.close(windows[i]));
    // A closed window's late report is no focus.
    for (int i : c.closed) EXPECT_FALSE(tk.report_focus(windows[i]));

    second_start_from_elsewhere(tk);
    std::vector<WindowId> expected;
    if (c.raised) expected.push_back(windows[*c.raised]);
    EXPECT_EQ(focused(tk), expected);
  }
}

TEST(SecondStart, AHiddenWindowStaysHidden) {
  FakeToolkit tk;
  const WindowId shown = tk.create_window(spec("shown"));
  const WindowId hidden = tk.create_window(spec("hidden"));
  ASSERT_TRUE(tk.report_focus(shown));
  ASSERT_TRUE(tk.report_focus(hidden));
  tk.hide(hidden);
  second_start_from_elsewhere(tk);
  // The core's focus() leaves a hidden window alone, as it does for bundles.
  EXPECT_EQ(focused(tk), std::vector<WindowId>{});
  tk.show(hidden);
  ASSERT_TRUE(tk.report_state(hidden, shell::toolkit::WindowState::NORMAL));  // as GTK reports it
  second_start_from_elsewhere(tk);
  EXPECT_EQ(focused(tk), std::vector<WindowId>{hidden});
}

TEST(SecondStart, AfterTheLoopNothingHappensAndNobodyWaits) {
  FakeToolkit tk;
  std::atomic<int> calls{0};
  tk.on_second_start([&] { ++calls; });
  const WindowId window = tk.create_window(spec("main"));
  toolkit_test::Watchdog guard("run()", 20);
  tk.run([&] {
    tk.second_start();
    // The loop runs the start before the window's close, which is queued
    // behind it.
    tk.destroy(window);
  });
  EXPECT_EQ(calls, 1);
  std::thread late([&] { tk.second_start(); });
  late.join();
  tk.second_start();
  tk.run_pending();
  EXPECT_EQ(calls, 1);
}

}  // namespace
