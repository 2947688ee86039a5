// Window placement, size and state in the toolkit's core, on the fake
// adapter: which calls reach the window system, the checks made before,
// and what the core makes of the window system's reports.
#include "tests/toolkit/fake_toolkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/log/log.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::MAX_WINDOW_EXTENT;
using shell::toolkit::Position;
using shell::toolkit::Size;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using shell::toolkit::WindowState;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::Watchdog;

using toolkit_test::spec;

// Returns the records added since the caller noted the count in `skip`. With 5 records and a skip
// of 3 it gives the last 2.
std::vector<std::string> events_after(const FakeToolkit& tk, std::size_t skip) {
  // The list is kept in a local, so both iterators below come from the same vector. The clamp
  // matters when `skip` exceeds the size: the result is then empty instead of an iterator past the
  // end.
  const auto all = tk.events();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
}

// The window's id is a parameter of the call, so one case can be aimed at a closed, an unknown and
// an open window in turn.
struct CallCase {
  const char* name;
  std::function<void(FakeToolkit&, WindowId)> call;
  const char* recorded;  // the adapter's record, "#" standing for the window's id
};

// Fills in the expected record: "resize # 640 480" with id 2 becomes "resize 2 640 480". Only the
// first "#" is replaced, and the text must hold one, since replace() throws std::out_of_range when
// find() comes back with npos.
std::string with_id(std::string text, WindowId id) {
  text.replace(text.find('#'), 1, std::to_string(id));
  return text;
}

// Each call reaches the adapter once for an open window, and never for a
// closed one, nor once the loop has ended, whichever thread calls.
TEST(WindowControl, CallsReachTheWindowSystemOnlyForOpenWindows) {
  const std::vector<CallCase> cases = {
      {"resize", [](FakeToolkit& tk, WindowId w) { tk.resize(w, 640, 480); }, "resize # 640 480"},
      {"resize to the largest",
       [](FakeToolkit& tk, WindowId w) { tk.resize(w, MAX_WINDOW_EXTENT, 1); }, "resize # 32767 1"},
      {"move", [](FakeToolkit& tk, WindowId w) { tk.move(w, -20, 35); }, "move # -20 35"},
      {"set_min_size", [](FakeToolkit& tk, WindowId w) { tk.set_min_size(w, 200, 100); },
       "min-size # 200 100"},
      {"minimize", [](FakeToolkit& tk, WindowId w) { tk.minimize(w); }, "minimize #"},
      {"maximize", [](FakeToolkit& tk, WindowId w) { tk.maximize(w); }, "maximize #"},
      {"restore", [](FakeToolkit& tk, WindowId w) { tk.restore(w); }, "restore #"},
      {"fullscreen on", [](FakeToolkit& tk, WindowId w) { tk.set_fullscreen(w, true); },
       "fullscreen # on"},
      {"fullscreen off", [](FakeToolkit& tk, WindowId w) { tk.set_fullscreen(w, false); },
       "fullscreen # off"},
      {"hide", [](FakeToolkit& tk, WindowId w) { tk.hide(w); }, "hide #"},
      {"show", [](FakeToolkit& tk, WindowId w) { tk.show(w); }, "show #"},
      {"focus", [](FakeToolkit& tk, WindowId w) { tk.focus(w); }, "focus #"},
      {"on top", [](FakeToolkit& tk, WindowId w) { tk.set_on_top(w, true); }, "on-top # on"},
      {"not on top", [](FakeToolkit& tk, WindowId w) { tk.set_on_top(w, false); }, "on-top # off"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its toolkit's loop, after which calls do nothing, so the next case needs a
    // toolkit of its own.
    FakeToolkit tk;
    const WindowId closed = tk.create_window(spec("closed"));
    tk.destroy(closed);
    // Made after the other window was closed, so the two ids differ and a record naming the wrong
    // window would show.
    const WindowId open = tk.create_window(spec("open"));
    // Counted after the creates and the destroy, so their records stay out of the comparison.
    std::size_t before = tk.events().size();
    c.call(tk, closed);
    c.call(tk, open + 100);  // never made
    EXPECT_EQ(events_after(tk, before), std::vector<std::string>{}) << "closed or unknown";

    // run() blocks until the last window is closed and its start function has returned, so the
    // guard has to be in place first.
    Watchdog guard("run()", 20);
    tk.run([&] {
      // From another thread while the loop runs: carried there.
      before = tk.events().size();
      // The call has taken effect by the time it returns, which is why its record can be compared
      // on the next line without waiting.
      c.call(tk, open);
      EXPECT_EQ(events_after(tk, before), std::vector<std::string>{with_id(c.recorded, open)});
      // This is the only window still open, so destroying it ends the loop while this function
      // goes on.
      tk.destroy(open);
      // The loop has ended: the call returns at once and does nothing.
      before = tk.events().size();
      c.call(tk, open);
      EXPECT_EQ(events_after(tk, before), std::vector<std::string>{}) << "after the loop";
      // The reads answer with an empty optional, not with the last known values, once the window
      // is gone.
      EXPECT_EQ(tk.size(open), std::nullopt);
      EXPECT_EQ(tk.position(open), std::nullopt);
      EXPECT_EQ(tk.state(open), std::nullopt);
    });
    // The same reads once more after run() has returned, now on the thread that called it and for
    // the window closed before the loop began.
    EXPECT_EQ(tk.size(closed), std::nullopt);
    EXPECT_EQ(tk.position(closed), std::nullopt);
    EXPECT_EQ(tk.state(closed), std::nullopt);
  }
}

struct BadSize {
  const char* name;
  std::function<void(FakeToolkit&, WindowId)> call;
};

// A bad size is refused on the caller's thread before anything is carried
// to the loop: here no loop runs, so a call that queued would never return.
TEST(WindowControl, BadSizesAreRefusedBeforeAnyGuiWork) {
  // Builds a call that tries to create a window of the given size. The inner lambda copies the
  // three values, because the parameters of `made` are gone by the time a case runs. It ignores
  // the window id, since the call concerns a window that doesn't exist yet.
  const auto made = [](int width, int height, std::optional<Size> min_size) {
    return [=](FakeToolkit& tk, WindowId) {
      WindowSpec s = spec("bad");
      s.width = width;
      s.height = height;
      s.min_size = min_size;
      tk.create_window(s);
    };
  };
  // The limits are tried one step outside: 0 and MAX_WINDOW_EXTENT + 1. The largest extent itself
  // is accepted, as the resize case in the test above shows.
  const std::vector<BadSize> cases = {
      {"resize, zero width", [](FakeToolkit& tk, WindowId w) { tk.resize(w, 0, 10); }},
      {"resize, negative height", [](FakeToolkit& tk, WindowId w) { tk.resize(w, 10, -1); }},
      {"resize, too wide",
       [](FakeToolkit& tk, WindowId w) { tk.resize(w, MAX_WINDOW_EXTENT + 1, 10); }},
      {"min size, zero height", [](FakeToolkit& tk, WindowId w) { tk.set_min_size(w, 10, 0); }},
      {"min size, negative width", [](FakeToolkit& tk, WindowId w) { tk.set_min_size(w, -5, 10); }},
      {"min size, too high",
       [](FakeToolkit& tk, WindowId w) { tk.set_min_size(w, 10, MAX_WINDOW_EXTENT + 1); }},
      {"create, zero width", made(0, 600, std::nullopt)},
      {"create, negative height", made(800, -600, std::nullopt)},
      {"create, zero min width", made(800, 600, Size{0, 100})},
      {"create, too high a minimum", made(800, 600, Size{100, MAX_WINDOW_EXTENT + 1})},
  };
  for (const BadSize& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit tk;
    const WindowId w = tk.create_window(spec("w"));
    // Taken after the valid window was made, so a later record could come only from the call that
    // should be refused.
    const std::size_t before = tk.events().size();
    Watchdog guard(c.name, 20);
    // std::launch::async forces a second thread. A deferred task would run inside get() on this
    // thread, which made the toolkit and can call it without a loop, so it wouldn't show whether
    // the check comes before the hand-over.
    auto outcome = std::async(std::launch::async, [&] { c.call(tk, w); });
    // get() waits for the task and rethrows here what it threw.
    EXPECT_THROW(outcome.get(), std::invalid_argument);
    EXPECT_EQ(events_after(tk, before), std::vector<std::string>{});
    // A refused create must leave no window record either, so only "w" is listed.
    EXPECT_EQ(tk.windows().size(), 1u);
  }
}

// A new window reads what it was asked to be until the window system
// reports otherwise.
TEST(WindowControl, ANewWindowStartsAsItsSpecSays) {
  // `ask` edits a spec that is otherwise plain. `state` and `position` are what the window must
  // then read, with no report from the window system in between.
  struct Case {
    const char* name;
    std::function<void(WindowSpec&)> ask;
    WindowState state;
    Position position;
  };
  // The last two cases set several flags at once to fix their precedence: hidden comes before
  // fullscreen, and fullscreen before maximized. A spec without a position reads as 0,0.
  const std::vector<Case> cases = {
      {"plain", [](WindowSpec&) {}, WindowState::NORMAL, {0, 0}},
      {"placed",
       [](WindowSpec& s) {
         s.position = Position{-40, 70};
       },
       WindowState::NORMAL,
       {-40, 70}},
      {"hidden", [](WindowSpec& s) { s.hidden = true; }, WindowState::HIDDEN, {0, 0}},
      {"maximized", [](WindowSpec& s) { s.maximized = true; }, WindowState::MAXIMIZED, {0, 0}},
      {"fullscreen", [](WindowSpec& s) { s.fullscreen = true; }, WindowState::FULLSCREEN, {0, 0}},
      {"full screen wins over maximised",
       [](WindowSpec& s) {
         s.fullscreen = true;
         s.maximized = true;
       },
       WindowState::FULLSCREEN,
       {0, 0}},
      {"hidden wins over everything",
       [](WindowSpec& s) {
         s.hidden = true;
         s.fullscreen = true;
         s.maximized = true;
       },
       WindowState::HIDDEN,
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit tk;
    WindowSpec s = spec(c.name);
    s.width = 320;
    s.height = 240;
    c.ask(s);
    const WindowId w = tk.create_window(s);
    EXPECT_EQ(tk.state(w), c.state);
    // The size stays as asked even for a maximized or fullscreen window, because the real one is
    // known only once it is reported.
    EXPECT_EQ(tk.size(w), (Size{320, 240}));
    EXPECT_EQ(tk.position(w), c.position);
  }
}

// The reads follow the reports, and each callback hears a change once: a
// report that repeats what is known calls nobody, and a report that changes
// only the position calls only on_moved. Played as one script, since each
// step starts from what the one before left.
TEST(WindowControl, CallbacksHearEachChangeTheWindowSystemReportsOnce) {
  FakeToolkit tk;
  WindowSpec s = spec("w");
  s.width = 400;
  s.height = 300;
  // The script's first step reports this same size and position, so it depends on these numbers.
  s.position = Position{10, 20};
  const WindowId w = tk.create_window(s);
  std::vector<std::string> heard;
  // Two listeners for each kind of change show that all subscribers are called, and in the order
  // they subscribed.
  for (int listener = 1; listener <= 2; ++listener) {
    const std::string who = std::to_string(listener) + " ";
    // `who` is copied because it ends with this turn of the loop, while `heard` is shared by
    // reference and outlives the callbacks' use.
    tk.on_resized(w, [&heard, who](Size size) {
      heard.push_back(who + "resized " + std::to_string(size.width) + "x" +
                      std::to_string(size.height));
    });
    tk.on_moved(w, [&heard, who](Position p) {
      heard.push_back(who + "moved " + std::to_string(p.x) + "," + std::to_string(p.y));
    });
    tk.on_state_changed(w, [&heard, who](WindowState state) {
      heard.push_back(who + "state " + shell::toolkit::state_name(state));
    });
  }

  // `heard` lists only what this step causes. The size, position and state are the full picture
  // after it, so a step also proves what it left unchanged.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> heard;
    Size size;
    Position position;
    WindowState state;
  };
  const std::vector<Step> steps = {
      {"the same geometry again",
       [&] {
         tk.report_geometry(w, {400, 300}, {10, 20});
       },
       {},
       {400, 300},
       {10, 20},
       WindowState::NORMAL},
      {"a new size",
       [&] {
         tk.report_geometry(w, {500, 300}, {10, 20});
       },
       {"1 resized 500x300", "2 resized 500x300"},
       {500, 300},
       {10, 20},
       WindowState::NORMAL},
      {"a new position",
       [&] {
         tk.report_geometry(w, {500, 300}, {-5, 0});
       },
       {"1 moved -5,0", "2 moved -5,0"},
       {500, 300},
       {-5, 0},
       WindowState::NORMAL},
      {"both",
       [&] {
         // When one report changes both, all the size callbacks run before the first move
         // callback.
         tk.report_geometry(w, {501, 302}, {7, 8});
       },
       {"1 resized 501x302", "2 resized 501x302", "1 moved 7,8", "2 moved 7,8"},
       {501, 302},
       {7, 8},
       WindowState::NORMAL},
      {"maximised",
       [&] { tk.report_state(w, WindowState::MAXIMIZED); },
       {"1 state maximized", "2 state maximized"},
       {501, 302},
       {7, 8},
       WindowState::MAXIMIZED},
      {"maximised again",
       [&] { tk.report_state(w, WindowState::MAXIMIZED); },
       {},
       {501, 302},
       {7, 8},
       WindowState::MAXIMIZED},
      {"a hide reads hidden at once",
       [&] { tk.hide(w); },
       {"1 state hidden", "2 state hidden"},
       {501, 302},
       {7, 8},
       WindowState::HIDDEN},
      {"and the window system's own report of it changes nothing",
       [&] { tk.report_state(w, WindowState::HIDDEN); },
       {},
       {501, 302},
       {7, 8},
       WindowState::HIDDEN},
      {"a focus leaves a hidden window alone",
       [&] { tk.focus(w); },
       {},
       {501, 302},
       {7, 8},
       WindowState::HIDDEN},
      {"show waits for the window system",
       [&] { tk.show(w); },
       {},
       {501, 302},
       {7, 8},
       WindowState::HIDDEN},
      {"which reports it shown",
       [&] { tk.report_state(w, WindowState::NORMAL); },
       {"1 state normal", "2 state normal"},
       {501, 302},
       {7, 8},
       WindowState::NORMAL},
      {"a resize waits for the window system too",
       [&] { tk.resize(w, 640, 480); },
       {},
       {501, 302},
       {7, 8},
       WindowState::NORMAL},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared before the step and not after it, so the comparison holds this step's callbacks
    // alone.
    heard.clear();
    step.act();
    EXPECT_EQ(heard, step.heard);
    EXPECT_EQ(tk.size(w), step.size);
    EXPECT_EQ(tk.position(w), step.position);
    EXPECT_EQ(tk.state(w), step.state);
  }
  const auto events = tk.events();
  // The script calls focus() while the window is hidden, and that call must stop in the core. The
  // show() made in the same state does go through, even though the state reads hidden until the
  // report comes.
  EXPECT_EQ(std::count(events.begin(), events.end(), "focus " + std::to_string(w)), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "show " + std::to_string(w)), 1);
}

// A callback that throws is logged and the others still hear the change;
// one that closes the window ends the window's reads, and the core holds no
// dangling window for the callbacks still owed.
TEST(WindowControl, CallbacksThatThrowOrCloseTheWindowDoNotStopTheOthers) {
  const testing_support::TempFolder dir;
  const auto log_file = dir.path() / "launcher.log";
  // Attached before a callback can throw, since the messages are looked for in this file at the
  // end.
  shell::log::attach_file(log_file);
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  std::vector<std::string> heard;
  // The throwing callback subscribes first, so the ones after it run only if its exception is
  // caught for each callback separately.
  tk.on_resized(w, [](Size) { throw std::runtime_error("resize handler went wrong"); });
  tk.on_resized(w, [&](Size) {
    heard.push_back("resized");
    // Closes the window in the middle of a delivery: one size callback and the move callback of
    // the same report are still to come.
    tk.destroy(w);
  });
  tk.on_resized(w, [&](Size) { heard.push_back("resized after the close"); });
  tk.on_moved(w, [&](Position) { heard.push_back("moved"); });
  tk.on_state_changed(w, [](WindowState) { throw std::runtime_error("state handler went wrong"); });
  tk.on_state_changed(w, [&](WindowState) { heard.push_back("state"); });

  EXPECT_TRUE(tk.report_state(w, WindowState::MINIMIZED));
  // Returns true because the window was open when the report arrived, although a callback closes
  // it along the way. The next report finds it closed and returns false.
  EXPECT_TRUE(tk.report_geometry(w, {1, 2}, {3, 4}));
  EXPECT_FALSE(tk.report_geometry(w, {5, 6}, {7, 8}));
  // Detached before the file is read below.
  shell::log::detach();

  // The state report gives the first entry and the first geometry report the other three. The
  // second geometry report adds nothing.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"state", "resized", "resized after the close", "moved"}));
  EXPECT_EQ(tk.size(w), std::nullopt);
  const std::string text = testing_support::read_bytes(log_file);
  EXPECT_NE(text.find("resize handler went wrong"), std::string::npos) << text;
  EXPECT_NE(text.find("state handler went wrong"), std::string::npos) << text;
}

// Every call at once from many threads while the window system reports and
// one window closes midway: nothing races (ThreadSanitizer runs this), the
// reads end where the last reports left them, and a closed window reads
// nothing.
TEST(WindowControl, ManyThreadsAtOnceWhileTheWindowSystemReports) {
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 150;
  FakeToolkit tk;
  // This window stays open until the end and keeps the loop alive when the other one closes.
  const WindowId stays = tk.create_window(spec("stays"));
  const WindowId goes = tk.create_window(spec("goes"));
  // Atomic, so the count is sound whichever thread the callback runs on.
  std::atomic<int> resized{0};
  tk.on_resized(stays, [&](Size) { ++resized; });

  Watchdog guard("run() with many threads", 120);
  tk.run([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t] {
        for (int r = 0; r < ROUNDS; ++r) {
          // Both windows get the same calls in each round, so `goes` is used before, during and
          // after its close.
          for (WindowId w : {stays, goes}) {
            tk.resize(w, 100 + r, 100 + t);
            tk.move(w, r, t);
            tk.set_min_size(w, 10, 10);
            tk.set_fullscreen(w, r % 2 == 0);
            tk.set_on_top(w, r % 3 == 0);
            tk.focus(w);
            tk.size(w);
            tk.position(w);
            tk.state(w);
            // Adds a subscriber in each round, so the list grows while reports from other threads
            // are being delivered to it.
            tk.on_moved(w, [](Position) {});
          }
          tk.report_geometry(stays, {200 + r, 200 + t}, {r, t});
          tk.report_state(stays, r % 2 ? WindowState::NORMAL : WindowState::MAXIMIZED);
          // One thread closes the window once, in round 75 of 150, while the others may be
          // anywhere in their rounds.
          if (t == 0 && r == ROUNDS / 2) tk.destroy(goes);
        }
      });
    }
    // The workers must be finished before the last reports, or one of theirs could arrive later
    // and change what the reads find.
    for (auto& worker : workers) worker.join();
    // The workers report widths from 200 to 349 and never MINIMIZED, so these values can only come
    // from the two final reports.
    tk.report_geometry(stays, {777, 555}, {11, 22});
    tk.report_state(stays, WindowState::MINIMIZED);
    EXPECT_EQ(tk.size(stays), (Size{777, 555}));
    EXPECT_EQ(tk.position(stays), (Position{11, 22}));
    EXPECT_EQ(tk.state(stays), WindowState::MINIMIZED);
    EXPECT_EQ(tk.size(goes), std::nullopt);
    EXPECT_EQ(tk.state(goes), std::nullopt);
    // The last open window: run() can't return before it goes.
    tk.destroy(stays);
  });
  // The exact count depends on how the threads interleave, because a report that repeats the known
  // size calls nobody. Only a lower bound can be checked.
  EXPECT_GT(resized.load(), 0);
}

}  // namespace
