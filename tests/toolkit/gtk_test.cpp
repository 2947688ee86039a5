// The GTK/WebKit backend against a real X display (Xvfb under ./dev test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/log/log.h"
#include "shell/toolkit/gtk/gtk_testing.h"
#include "shell/toolkit/toolkit.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::Toolkit;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using toolkit_test::Watchdog;
using namespace std::chrono_literals;

WindowSpec spec(const std::string& title) {
  WindowSpec s;
  s.title = title;
  s.html = "<p>" + title + "</p>";
  s.width = 300;
  s.height = 150;
  return s;
}

using toolkit_test::eventually;
using toolkit_test::shell_output;

class GtkToolkit : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; ./dev test runs these under Xvfb";
    tk = shell::toolkit::make_gtk_toolkit();
    gui_thread = std::this_thread::get_id();
  }

  std::unique_ptr<Toolkit> tk;
  std::thread::id gui_thread;
};

TEST_F(GtkToolkit, WorkerCreatesAndDestroysWindowsAndTheLoopEndsWithTheLast) {
  // Made on the main thread before run(): runs directly.
  const WindowId splash = tk->create_window(spec("splash"));
  std::atomic<int> splash_closed{0}, worker_closed{0};
  std::atomic<bool> callbacks_on_gui_thread{true};
  tk->on_closed(splash, [&] {
    ++splash_closed;
    if (std::this_thread::get_id() != gui_thread) callbacks_on_gui_thread = false;
  });

  WindowId made = 0;
  Watchdog guard("run()", 120);
  tk->run([&] {
    made = tk->create_window(spec("from boot"));
    tk->on_closed(made, [&] {
      ++worker_closed;
      if (std::this_thread::get_id() != gui_thread) callbacks_on_gui_thread = false;
    });
    EXPECT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, made); }))
        << "the window made from the worker never loaded its page";

    tk->destroy(splash);
    // destroy() waits for the GUI thread, closed callbacks included.
    EXPECT_EQ(splash_closed.load(), 1);
    tk->destroy(splash);
    tk->destroy(made);
    EXPECT_EQ(worker_closed.load(), 1);

    // That was the last window: the loop has ended, and late calls answer
    // at once without a window.
    const WindowId late = tk->create_window(spec("late"));
    EXPECT_GT(late, made);
    int late_closed = 0;
    tk->on_closed(late, [&] { ++late_closed; });
    tk->destroy(late);
    EXPECT_EQ(late_closed, 0);
    EXPECT_FALSE(shell::toolkit::gtk_testing::page_loaded(*tk, late));
  });

  EXPECT_EQ(splash_closed.load(), 1);
  EXPECT_EQ(worker_closed.load(), 1);
  EXPECT_TRUE(callbacks_on_gui_thread);
  EXPECT_NE(made, splash);

  // After run() has returned, too, from any thread.
  std::thread straggler([&] { tk->destroy(tk->create_window(spec("later still"))); });
  straggler.join();
}

TEST_F(GtkToolkit, UserCloseFiresClosedOnceAndEndsTheLoop) {
  const WindowId w = tk->create_window(spec("closed by the user"));
  std::atomic<int> closed{0};
  std::thread::id callback_thread;
  tk->on_closed(w, [&] {
    ++closed;
    callback_thread = std::this_thread::get_id();
  });
  Watchdog guard("run()", 120);
  tk->run([&] {
    EXPECT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
    shell::toolkit::gtk_testing::close_as_user(*tk, w);
    // The close travels through GTK's delete-event; the loop then ends by itself.
    EXPECT_TRUE(eventually([&] { return closed.load() == 1; }));
    tk->destroy(w);
  });
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(callback_thread, gui_thread);
}

TEST_F(GtkToolkit, ClosedCallbackMayOpenTheNextWindowAndErrorsAreLogged) {
  const testing_support::TempFolder dir;
  shell::log::attach_file(dir.path() / "launcher.log");

  const WindowId first = tk->create_window(spec("first"));
  std::atomic<WindowId> second{0};
  tk->on_closed(first, [] { throw std::runtime_error("a bundle callback failed"); });
  tk->on_closed(first, [&] { second = tk->create_window(spec("second")); });
  Watchdog guard("run()", 120);
  tk->run([&] {
    tk->destroy(first);
    ASSERT_NE(second.load(), 0u);
    // The loop lives on for the window the callback opened.
    EXPECT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, second); }));
    tk->destroy(second);
  });
  shell::log::detach();

  const std::string log = testing_support::read_bytes(dir.path() / "launcher.log");
  EXPECT_NE(log.find("a bundle callback failed"), std::string::npos) << log;
}

TEST_F(GtkToolkit, CallsQueuedWhenTheLoopEndsDoNotBlock) {
  constexpr int THREADS = 3;
  const WindowId keeper = tk->create_window(spec("keeper"));
  std::atomic<int> made_while_kept{0};
  std::atomic<bool> keeper_gone{false};
  std::atomic<int> bad_counts{0};
  std::atomic<int> unfired_early{0};

  Watchdog guard("run() with queued calls", 180);
  tk->run([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&] {
        // Keep calling past the end of the loop, so that some calls sit in
        // the queue at the moment it ends and the rest come after.
        for (int r = 0; r < 12; ++r) {
          const bool before = !keeper_gone;
          auto count = std::make_shared<std::atomic<int>>(0);
          const WindowId w = tk->create_window(spec("worker"));
          tk->on_closed(w, [count] { ++*count; });
          tk->destroy(w);
          if (*count > 1) ++bad_counts;
          if (before && *count != 1) ++unfired_early;
          if (before) ++made_while_kept;
        }
      });
    }
    eventually([&] { return made_while_kept >= THREADS; });
    tk->destroy(keeper);
    keeper_gone = true;
    for (auto& worker : workers) worker.join();
  });
  EXPECT_EQ(bad_counts.load(), 0);
  EXPECT_EQ(unfired_early.load(), 0);
}

TEST_F(GtkToolkit, WindowHasItsTitleSizeAndBackgroundColour) {
  // Unique title, so that parallel GUI tests on the same display do not match.
  const std::string title = "青梧羅盤 toolkit " + std::to_string(getpid());
  WindowSpec s;
  s.title = title;
  s.width = 360;
  s.height = 200;
  s.resizable = false;
  s.background_color = "#0E1116";
  // A page with no background of its own shows the window's colour.
  s.html =
      "<!doctype html><body style='margin:0;height:100vh;display:grid;place-items:center;"
      "color:#D7DCE3;font:14px sans-serif'><div style='text-align:center'>"
      "<div style='font-size:20px;font-weight:700'>青梧<span style='color:#E8A33D'>羅盤</span>"
      "</div><div style='color:#7D8693;margin-top:10px'>正在檢查更新…</div></div></body>";
  const WindowId w = tk->create_window(s);

  const std::filesystem::path artifacts =
      std::filesystem::path(KORVALIN_BINARY_DIR) / "tests/artifacts";
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "toolkit-window.png";

  std::string geometry, corner;
  Watchdog guard("run()", 120);
  tk->run([&] {
    // However the checks below end, the window goes, so that the loop ends.
    struct Close {
      Toolkit& toolkit;
      WindowId window;
      ~Close() {
        try {
          toolkit.destroy(window);
        } catch (...) {
          ADD_FAILURE() << "destroy() threw";
        }
      }
    } close{*tk, w};
    EXPECT_TRUE(eventually([&] { return shell::toolkit::gtk_testing::page_loaded(*tk, w); }));
    const std::string x = toolkit_test::window_id(title);
    ASSERT_FALSE(x.empty()) << "no window titled " << title;
    // Without a window manager every window sits at 0,0; move this one clear
    // of any other test's windows before looking at its pixels.
    shell_output("xdotool windowmove --sync " + x + " 700 420 windowraise " + x);
    geometry = shell_output("xdotool getwindowgeometry " + x);
    std::this_thread::sleep_for(500ms);  // one more frame after the move
    shell_output("import -window root " + shot.string());
    corner = shell_output("convert " + shot.string() + " -format '%[hex:p{1050,610}]' info:");
  });
  EXPECT_NE(geometry.find("Geometry: 360x200"), std::string::npos) << geometry;
  // The window's corner, where the page has no text: the background colour.
  EXPECT_EQ(corner.substr(0, 6), "0E1116") << "screenshot: " << shot;
}

TEST(GtkToolkitStart, ThrowsWithoutADisplay) {
  // A child process, since GTK in this one may already be using a display.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        try {
          shell::toolkit::make_gtk_toolkit();
        } catch (const std::runtime_error&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
