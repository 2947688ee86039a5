/*
 * Exercises the life of windows on a fake toolkit: creating and closing them, the loop that lives
 * as long as one is open, page loads, bridge calls, and the limits on refused navigations. Where a
 * test needs the loop, it makes a window before run(), and the function given to run() must see
 * that the last window is closed, or run() would not return. Results are read from the fake's list
 * of events, its window records and, for warnings and swallowed exceptions, a log file that is
 * detached before it is read. The flood tests move the guard's clock by hand and call
 * run_pending() for queued work, since no loop turns there.
 */
#include "tests/toolkit/fake_toolkit.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/log/log.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::BridgeReply;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::Watchdog;

using toolkit_test::spec;

// How a test ends a window, as the user or as the program.
enum class Ending { USER_CLOSE, DESTROY };

struct CloseCase {
  const char* name;
  std::vector<Ending> endings;  // applied in order to the same window
};

// Applies one or two endings to a window with two subscribers, next to a window that must stay
// untouched. Whichever ending comes first does the closing, and a second one finds nothing left to
// close.
TEST(WindowHost, ClosedFiresExactlyOncePerWindow) {
  const std::vector<CloseCase> cases = {
      {"user close", {Ending::USER_CLOSE}},
      {"destroy", {Ending::DESTROY}},
      {"destroy twice", {Ending::DESTROY, Ending::DESTROY}},
      {"user close, then destroy", {Ending::USER_CLOSE, Ending::DESTROY}},
      {"destroy, then user close", {Ending::DESTROY, Ending::USER_CLOSE}},
      {"user close twice", {Ending::USER_CLOSE, Ending::USER_CLOSE}},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit tk;
    const WindowId other = tk.create_window(spec("other"));
    const WindowId w = tk.create_window(spec("w"));
    int first = 0, second = 0, others = 0;
    tk.on_closed(w, [&] { ++first; });
    tk.on_closed(w, [&] { ++second; });
    tk.on_closed(other, [&] { ++others; });

    std::vector<bool> close_results;
    for (Ending e : c.endings) {
      if (e == Ending::USER_CLOSE) {
        close_results.push_back(tk.close(w));
      } else {
        tk.destroy(w);
      }
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(others, 0);
    // close() reports whether it did anything: only while the window was open.
    for (size_t i = 0; i < close_results.size(); ++i) {
      // `i` counts the close() calls and not the endings, so the first ending has to be looked at
      // too. For "destroy, then user close" the only close() has i = 0 and must still return
      // false; for "user close twice" the results are true, then false.
      const bool closed_first = c.endings.front() == Ending::USER_CLOSE && i == 0;
      EXPECT_EQ(close_results[i], closed_first) << "close() #" << i;
    }
    EXPECT_EQ(tk.open_windows(), std::vector<WindowId>{other});
    // Subscribing after the fact does nothing, and never fires.
    tk.on_closed(w, [&] { ++first; });
    tk.destroy(w);
    EXPECT_EQ(first, 1);
    const auto events = tk.events();
    // However many endings were applied, the window system hears of one close.
    EXPECT_EQ(std::count(events.begin(), events.end(), "close " + std::to_string(w)), 1);
  }
}

// An id that was never handed out is treated like that of a closed window: no callback is kept,
// close() returns false, and the real window stays open.
TEST(WindowHost, UnknownWindowsAreIgnored) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  int fired = 0;
  tk.on_closed(w + 100, [&] { ++fired; });
  tk.destroy(w + 100);
  EXPECT_FALSE(tk.close(w + 100));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(tk.open_windows(), std::vector<WindowId>{w});
}

TEST(WindowHost, IdsAreNeverReused) {
  FakeToolkit tk;
  const WindowId a = tk.create_window(spec("a"));
  tk.destroy(a);
  const WindowId b = tk.create_window(spec("b"));
  // Late calls and callbacks may still hold the old id. If it were given out again, they would act
  // on the new window.
  EXPECT_NE(a, b);
}

TEST(WindowHost, RunEndsWhenTheLastWindowClosesAndJoinsBoot) {
  FakeToolkit tk;
  // Made before run(), since a run() that finds no window returns without turning the loop.
  const WindowId splash = tk.create_window(spec("splash"));
  // A plain string is enough: it is read after run() has returned, and run() joins the thread that
  // writes it.
  std::string boot_name;
  std::atomic<bool> boot_done{false};
  {
    Watchdog guard("run()", 10);
    tk.run([&] {
      // On Linux a thread name takes at most 16 bytes with its terminating null, so it fits this
      // buffer whole.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      boot_name = name;
      // The order a failed start produces: the error window exists before
      // the splash goes, so the loop keeps running until the user closes it.
      const WindowId error = tk.create_window(spec("error"));
      tk.destroy(splash);
      EXPECT_EQ(tk.open_windows(), std::vector<WindowId>{error});
      // Closes the last window and so ends the loop, while this thread still has work to do. A
      // run() that returned here without joining would leave boot_done false.
      tk.close(error);
      // Give run() the chance to return early, before this thread has ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      boot_done = true;
    });
  }
  EXPECT_TRUE(boot_done);
  EXPECT_EQ(boot_name, "boot");
  // The ids count up from 1 in order of creation, and the order of the events shows that the error
  // window was there before the splash closed.
  EXPECT_EQ(tk.events(),
            (std::vector<std::string>{"create 1 splash", "create 2 error", "close 1", "close 2"}));
}

TEST(WindowHost, RunReturnsAtOnceWithoutWindowsAfterRunningStart) {
  FakeToolkit tk;
  bool ran = false;
  // Stays empty if create_window() is never reached, which the ASSERT below tells apart from an id
  // that was handed out.
  std::optional<WindowId> made;
  {
    Watchdog guard("run()", 10);
    // Without a window there is no loop to keep going, yet the function must still run to its end
    // before run() returns.
    tk.run([&] {
      ran = true;
      made = tk.create_window(spec("late"));
    });
  }
  EXPECT_TRUE(ran);
  // The loop never ran, so a window asked for by `start` is never shown.
  ASSERT_TRUE(made);
  EXPECT_TRUE(tk.open_windows().empty());
  EXPECT_TRUE(tk.events().empty());
}

TEST(WindowHost, ClosedCallbackMayOpenTheNextWindowAndKeepTheLoopAlive) {
  FakeToolkit tk;
  const WindowId first = tk.create_window(spec("first"));
  // Written inside the closed callback and read from the function given to run(), which may be
  // different threads.
  std::atomic<WindowId> second{0};
  tk.on_closed(first, [&] {
    // Re-entrant calls from inside a callback must not deadlock.
    const WindowId next = tk.create_window(spec("second"));
    tk.on_closed(next, [] {});
    // close() returns only after the callbacks have run, so the code behind it can rely on this
    // value.
    second = next;
  });
  Watchdog guard("run()", 10);
  tk.run([&] {
    tk.close(first);
    // The loop is still running: the callback opened a window before the
    // close finished, so this window is real.
    EXPECT_EQ(tk.open_windows(), std::vector<WindowId>{second.load()});
    // The window made in the callback was real, so the loop is still there to make another.
    const WindowId third = tk.create_window(spec("third"));
    EXPECT_EQ(tk.open_windows().size(), 2u);
    // One window remains open after this call. The loop ends with the next one.
    tk.destroy(second);
    tk.destroy(third);
  });
  EXPECT_TRUE(tk.open_windows().empty());
}

TEST(WindowHost, LateCallsAfterTheLoopEndedReturnAtOnce) {
  FakeToolkit tk;
  const WindowId splash = tk.create_window(spec("splash"));
  std::vector<WindowId> late;
  int late_fired = 0;
  {
    Watchdog guard("run() with late calls", 10);
    tk.run([&] {
      // Destroys the only window, so from here on each call meets an ended loop.
      tk.destroy(splash);
      // The loop ended with that destroy; what follows is a late worker.
      for (int i = 0; i < 3; ++i) {
        const WindowId w = tk.create_window(spec("late"));
        // The window counts as closed from the start, so this subscription is dropped and the
        // destroy below doesn't fire it.
        tk.on_closed(w, [&] { ++late_fired; });
        tk.destroy(w);
        EXPECT_FALSE(tk.close(w));
        late.push_back(w);
      }
    });
  }
  // Fresh ids, never shown, counting as closed.
  EXPECT_EQ(late, (std::vector<WindowId>{2, 3, 4}));
  EXPECT_EQ(late_fired, 0);
  EXPECT_TRUE(tk.open_windows().empty());
  // Only the splash reached the window system. The late windows have ids but no create or close
  // record.
  EXPECT_EQ(tk.events(), (std::vector<std::string>{"create 1 splash", "close 1"}));
  // Holds whether or not late windows are listed: what counts is that no record is marked open.
  for (const auto& record : tk.windows()) EXPECT_FALSE(record.open) << record.id;

  // And after run() has returned, on any thread.
  std::thread straggler([&] {
    const WindowId w = tk.create_window(spec("later still"));
    tk.destroy(w);
  });
  straggler.join();
  EXPECT_TRUE(tk.open_windows().empty());
}

TEST(WindowHost, ManyThreadsAtOnceWhileTheLoopRuns) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 200;
  FakeToolkit tk;
  // Keeps the loop alive when the workers' windows all happen to be closed at the same moment.
  const WindowId keeper = tk.create_window(spec("keeper"));
  // One counter for each window made, 8 * 200 = 1600. The vector gets its full size here because
  // atomics can't be moved to grow it.
  std::vector<std::atomic<int>> fired(THREADS * ROUNDS);
  std::atomic<int> user_closes{0};

  Watchdog guard("run() with many threads", 60);
  tk.run([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t] {
        for (int r = 0; r < ROUNDS; ++r) {
          // Gives each window its own number: thread 2 in round 5 uses slot 405, and the next
          // thread begins at 600.
          const int slot = t * ROUNDS + r;
          const WindowId w = tk.create_window(spec("w" + std::to_string(slot)));
          // `slot` is copied so that the callback doesn't depend on a variable of this loop.
          tk.on_closed(w, [&fired, slot] { ++fired[slot]; });
          // Half of them race a user close against a destroy of the same window.
          if (r % 2 == 0) {
            // close() and destroy() now run on two threads and either may win. The count goes up
            // only when close() was the one that closed the window.
            std::thread user([&] { user_closes += tk.close(w) ? 1 : 0; });
            tk.destroy(w);
            // Joined within the round, as the lambda holds references to this round's `w`.
            user.join();
          } else {
            tk.destroy(w);
          }
          tk.events();
          tk.open_windows();
        }
      });
    }
    for (auto& worker : workers) worker.join();
    // Only after the workers have ended may the keeper go, since closing it ends the loop and
    // their remaining calls would do nothing.
    tk.destroy(keeper);
  });

  for (int slot = 0; slot < THREADS * ROUNDS; ++slot) {
    ASSERT_EQ(fired[slot].load(), 1) << "window slot " << slot;
  }
  // 100 rounds in each of 8 threads race, so close() can win at most 800 times. No lower bound is
  // certain, because destroy() may win them all.
  EXPECT_LE(user_closes.load(), THREADS * ROUNDS / 2);
  const auto events = tk.events();
  // 1600 windows and the keeper, each with one create and one close: 3202 events.
  EXPECT_EQ(events.size(), 2u * (THREADS * ROUNDS + 1));
}

TEST(WindowHost, WaitForWindowSeesWindowsOpenedElsewhere) {
  FakeToolkit tk;
  const WindowId splash = tk.create_window(spec("splash"));
  tk.destroy(splash);
  // A closed window never matches, and the wait times out.
  EXPECT_FALSE(tk.wait_for_window([](const auto& r) { return r.spec.title == "splash"; }, 50));

  // The delay makes it likely that the wait below has begun before the windows open, so that it
  // has to be woken. The decoy shows that a window that doesn't match leaves it waiting.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tk.create_window(spec("decoy"));
    tk.create_window(spec("main"));
  });
  // The predicate may use the toolkit itself.
  const auto found = tk.wait_for_window(
      [&](const auto& r) { return r.spec.title == "main" && !tk.open_windows().empty(); }, 5000);
  // Joined before the ASSERT, which leaves the test on failure: destroying a thread that is still
  // joinable ends the whole program.
  opener.join();
  ASSERT_TRUE(found);
  // The splash was 1 and the decoy 2, so "main" has id 3.
  EXPECT_EQ(*found, 3u);
}

TEST(WindowHost, ExceptionsFromCallbacksAndStartAreLoggedAndSwallowed) {
  const testing_support::TempFolder dir;
  const auto log_file = dir.path() / "launcher.log";
  shell::log::attach_file(log_file);

  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  bool later_callback_ran = false;
  // Subscribed before the harmless callback, so that one runs only if the exception is caught for
  // each callback on its own.
  tk.on_closed(w, [] { throw std::runtime_error("callback went wrong"); });
  tk.on_closed(w, [&] { later_callback_ran = true; });
  {
    Watchdog guard("run()", 10);
    tk.run([&] {
      // Closed before the throw, because an exception that is swallowed closes no window and the
      // loop would keep running.
      tk.close(w);
      throw std::runtime_error("boot went wrong");
    });
  }
  shell::log::detach();

  EXPECT_TRUE(later_callback_ran);
  const std::string text = testing_support::read_bytes(log_file);
  EXPECT_NE(text.find("callback went wrong"), std::string::npos) << text;
  EXPECT_NE(text.find("boot went wrong"), std::string::npos) << text;
}

TEST(WindowHost, ClosingVetoKeepsTheWindowButDestroyDoesNotAsk) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  int asked = 0, closed = 0;
  // Captured by reference below, so the test can change the answer between two closes.
  bool allow = false;
  tk.on_closing(w, [&] {
    ++asked;
    return allow;
  });
  tk.on_closing(w, [&] { return true; });  // one objection is enough
  tk.on_closed(w, [&] { ++closed; });
  // The first callback refuses, so the window stays open and no closed callback fires. close()
  // returns false, as it does for a window that is already gone.
  EXPECT_FALSE(tk.close(w));
  EXPECT_EQ(tk.open_windows(), std::vector<WindowId>{w});
  EXPECT_EQ(closed, 0);
  allow = true;
  EXPECT_TRUE(tk.close(w));
  // One question for the refused close and one for the accepted one. The count must still be 2
  // after the destroy of `v`, whose callback would always refuse.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(closed, 1);

  const WindowId v = tk.create_window(spec("v"));
  tk.on_closing(v, [&] {
    ++asked;
    return false;
  });
  tk.destroy(v);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(tk.open_windows().empty());
}

TEST(WindowHost, LoadedCallbacksHearEveryLoadAndTheFirstSubscriberAMissedOne) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  // Returns true because the window is open, with or without a listener. The load is remembered
  // for whoever subscribes first.
  EXPECT_TRUE(tk.finish_load(w));  // nobody listening yet
  int first = 0, second = 0;
  // The missed load is delivered during this call, so the count is already 1 on the next line.
  tk.on_loaded(w, [&] { ++first; });
  EXPECT_EQ(first, 1) << "the load before the first subscriber was lost";
  // The first subscriber has used up the remembered load, so this one hears only the loads that
  // follow.
  tk.on_loaded(w, [&] { ++second; });
  EXPECT_EQ(second, 0) << "only the first subscriber hears an earlier load";
  tk.finish_load(w);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  tk.destroy(w);
  EXPECT_FALSE(tk.finish_load(w));
}

TEST(WindowHost, BridgeCallsReachTheHandlerAndAnswerOnce) {
  FakeToolkit tk;
  WindowSpec s = spec("bridge");
  s.bridge = [](const std::string& method, const std::string& args,
                shell::toolkit::BridgeReply reply) {
    // Thrown before a reply is given, so the failed answer the caller gets must be made by the
    // bridge itself.
    if (method == "throws") throw std::runtime_error("handler broke");
    // Replies from another thread after the handler has returned. [=] copies the strings behind
    // the two references as well as the reply, so none of them depends on the handler's call still
    // being there.
    std::thread([=] {
      reply(method == "echo", method == "echo" ? args : "no " + method);
      // A call takes its first answer only. If this one counted, the comparisons below would not
      // hold.
      reply(true, "\"second answers are ignored\"");
    }).detach();
  };
  const WindowId w = tk.create_window(s);
  const WindowId plain = tk.create_window(spec("plain"));
  // call_bridge() waits for the answer and returns whether it succeeded, together with its text.
  // The arguments come back unchanged.
  EXPECT_EQ(tk.call_bridge(w, "echo", "[1,\"x\"]"), std::make_pair(true, std::string("[1,\"x\"]")));
  EXPECT_EQ(tk.call_bridge(w, "other", "[]"), std::make_pair(false, std::string("no other")));
  const auto broke = tk.call_bridge(w, "throws", "[]");
  EXPECT_FALSE(broke.first);
  EXPECT_NE(broke.second.find("handler broke"), std::string::npos) << broke.second;
  // A window whose spec has no bridge handler answers with a failure and doesn't leave the caller
  // waiting, and so does a closed window below.
  EXPECT_FALSE(tk.call_bridge(plain, "echo", "[]").first);
  tk.destroy(w);
  EXPECT_FALSE(tk.call_bridge(w, "echo", "[]").first);
}

TEST(WindowHost, EvaluateJsIsAScriptedFakeThatSaysSo) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  // Caught by hand and not with EXPECT_THROW, because the message is checked as well as the type.
  try {
    tk.evaluate_js(w, "1 + 1");
    ADD_FAILURE() << "an unscripted evaluate_js pretended to run JavaScript";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("runs no JavaScript"), std::string::npos);
  }
  // Stands in for the page: the function gets the script's text and chooses a value, no value for
  // "undefined", or a JavaScript error that must reach the caller.
  tk.script_answers([](WindowId, const std::string& script) -> std::optional<std::string> {
    if (script == "throw") throw shell::toolkit::JavascriptError("scripted");
    if (script == "undefined") return std::nullopt;
    return "\"" + script + "\"";
  });
  EXPECT_EQ(tk.evaluate_js(w, "x"), "\"x\"");
  EXPECT_EQ(tk.evaluate_js(w, "undefined"), std::nullopt);
  EXPECT_THROW(tk.evaluate_js(w, "throw"), shell::toolkit::JavascriptError);
  tk.destroy(w);
  // The script function would answer "x" here, so the empty result shows that a closed window is
  // never asked.
  EXPECT_EQ(tk.evaluate_js(w, "x"), std::nullopt);
}

TEST(WindowHost, TitleAndContentChangesAreRecordedAndOnlyBundleUrlsLoad) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  tk.set_title(w, "新標題");
  tk.load_html(w, "<p>again</p>");
  tk.load_url(w, "app://bundle/index.html");
  for (const char* url :
       {"https://example.com/", "file:///etc/passwd", "app://other/x", "about:blank"}) {
    EXPECT_THROW(tk.load_url(w, url), std::invalid_argument) << url;
    WindowSpec s = spec("bad");
    s.url = url;
    EXPECT_THROW(tk.create_window(s), std::invalid_argument) << url;
  }
  const auto record = tk.windows().front();
  EXPECT_EQ(record.spec.title, "新標題");
  // Still the address loaded before the loop above: a refused load must not change the record.
  EXPECT_EQ(record.spec.url, "app://bundle/index.html");
  const auto events = tk.events();
  // The first event is the window's creation and is skipped. The exact list also proves that the
  // refused loads and creates left no record.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"title 1 新標題", "load-html 1",
                                      "load-url 1 app://bundle/index.html"}));
}

// Once the loop has ended nothing turns it: every call, from any thread,
// must answer at once with its neutral value, and none may reach the engine
// (the fake would throw for an unscripted evaluation).
TEST(WindowHost, EveryCallAfterTheLoopEndedAnswersAtOnceWithoutTheEngine) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  // Destroys the only window, so the loop has ended by the time run() returns.
  tk.run([&] { tk.destroy(w); });
  const auto before = tk.events();
  int fired = 0;
  struct LateCall {
    const char* name;
    std::function<void(FakeToolkit&)> call;
  };
  const std::vector<LateCall> late = {
      {"create_window", [](FakeToolkit& t) { EXPECT_GT(t.create_window(spec("late")), 1u); }},
      {"on_closed", [&](FakeToolkit& t) { t.on_closed(w, [&] { ++fired; }); }},
      {"on_loaded", [&](FakeToolkit& t) { t.on_loaded(w, [&] { ++fired; }); }},
      {"on_closing", [&](FakeToolkit& t) { t.on_closing(w, [&] { return ++fired > 0; }); }},
      {"set_title", [&](FakeToolkit& t) { t.set_title(w, "late"); }},
      {"load_html", [&](FakeToolkit& t) { t.load_html(w, "<p>late</p>"); }},
      {"load_url", [&](FakeToolkit& t) { t.load_url(w, "app://bundle/late.html"); }},
      {"evaluate_js", [&](FakeToolkit& t) { EXPECT_EQ(t.evaluate_js(w, "1"), std::nullopt); }},
      {"destroy", [&](FakeToolkit& t) { t.destroy(w); }},
      {"destroy_all", [](FakeToolkit& t) { t.destroy_all(); }},
      {"close as the user", [&](FakeToolkit& t) { EXPECT_FALSE(t.close(w)); }},
      {"a finished load", [&](FakeToolkit& t) { EXPECT_FALSE(t.finish_load(w)); }},
      {"a bridge call", [&](FakeToolkit& t) { EXPECT_FALSE(t.call_bridge(w, "x", "[]").first); }},
  };
  for (const LateCall& c : late) {
    SCOPED_TRACE(c.name);
    Watchdog guard(std::string("late ") + c.name, 10);
    c.call(tk);                               // the GUI thread
    // Joined at once, so the calls never overlap and `fired` needs no lock.
    std::thread([&] { c.call(tk); }).join();  // a straggler
  }
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(tk.events(), before);
}

// A call whose document is replaced before its answer comes is given up: the
// page that asked is gone, and the answer must not reach the next document,
// whose own calls go on as usual.
TEST(WindowHost, AnAnswerMeantForAReplacedDocumentReachesNobody) {
  FakeToolkit tk;
  // Carries the reply function out of the handler, so that the test can hold it back and use it
  // after the document has been replaced.
  std::promise<BridgeReply> held;
  WindowSpec s = spec("w");
  s.bridge = [&](const std::string& method, const std::string& args, BridgeReply reply) {
    if (method == "hold") {
      // A promise can be set only once, so the test may make just one "hold" call.
      held.set_value(reply);
    } else {
      reply(true, args);
    }
  };
  const WindowId w = tk.create_window(s);
  Watchdog guard("a call of a replaced document", 10);
  tk.run([&] {
    std::pair<bool, std::string> first;
    // call_bridge() blocks until there is an answer, so the page's call needs a thread of its own
    // while this one replaces the document.
    std::thread page([&] { first = tk.call_bridge(w, "hold", "[]"); });
    // Waits until the handler has the call. Without this the load below could come first, and the
    // call would then belong to the new document.
    const BridgeReply late = held.get_future().get();
    // Read before the load, to be compared at the end with the secret that the next document gets.
    const std::string old_secret = tk.calls().call<std::string>([&] { return tk.bridge_secret(w); },
                                                                [] { return std::string(); });
    tk.load_html(w, "<p>next</p>");
    // The load releases the waiting call, so this join returns although the reply has not been
    // used. `first` may be read only after it.
    page.join();
    EXPECT_EQ(first, std::make_pair(false, std::string(FakeToolkit::CALL_DROPPED)));
    // The reply function stays callable after its call was given up, and using it must have no
    // effect.
    late(true, "\"meant for the old page\"");
    EXPECT_EQ(tk.call_bridge(w, "echo", "[2]"), std::make_pair(true, std::string("[2]")));
    EXPECT_EQ(tk.stray_answers(), 0) << "the old call's answer reached the engine";
    EXPECT_NE(tk.calls().call<std::string>([&] { return tk.bridge_secret(w); },
                                           [] { return std::string(); }),
              old_secret);
    tk.destroy(w);
  });
}

// ---- a page that floods ----------------------------------------------------

// The time the flood guard reads, played by the test.
struct PlayedClock {
  std::chrono::steady_clock::time_point now{};
  shell::toolkit::Clock clock() {
    // The returned function points back at this object, so the clock must stay where it is and
    // outlive the toolkit that reads it.
    return [this] { return now; };
  }
};

// The log's WARNING lines, their messages only.
std::vector<std::string> warnings_in(const std::filesystem::path& file) {
  std::vector<std::string> found;
  std::istringstream lines(testing_support::read_bytes(file));
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" WARNING launcher: ");
    // The marker searched for is 19 characters long with its spaces, so this keeps just the
    // message.
    if (at != std::string::npos) found.push_back(line.substr(at + 19));
  }
  return found;
}

// A fake toolkit on a played clock, the log going to a file of its own
// until warnings() is asked.
struct PlayedHost {
  // The order of the members matters: the log path is built from the folder, and the toolkit from
  // the clock. Members are set up in this order and destroyed in reverse, so the toolkit goes
  // before the clock it reads.
  const testing_support::TempFolder dir;
  const std::filesystem::path log_file = dir.path() / "launcher.log";
  PlayedClock time;
  FakeToolkit tk{time.clock()};

  PlayedHost() { shell::log::attach_file(log_file); }
  // Detaches the log; the WARNING lines written to it, their messages only.
  std::vector<std::string> warnings() {
    // Later warnings no longer reach the file, so a test asks for them once, after everything that
    // may log.
    shell::log::detach();
    return warnings_in(log_file);
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The counts of the summary lines, in order.
std::vector<int> summary_counts(const std::vector<std::string>& warnings) {
  // regex_match() has to fit the whole line, so ordinary warnings are passed over. The group takes
  // the number of warnings left out, and the tail is the newest of them.
  static const std::regex summary("同一視窗的警告過多，已略過 (\\d+) 則，最後一則：.*");
  std::vector<int> counts;
  for (const std::string& line : warnings) {
    std::smatch match;
    if (std::regex_match(line, match, summary)) counts.push_back(std::stoi(match[1]));
  }
  return counts;
}

enum class Refusal { NAVIGATION, RESPONSE, DOWNLOAD };

struct RefusalStep {
  int window;  // index into the case's windows
  Refusal what;
  int count;
  int seconds_before;  // the clock moves on this much first
};

// `full_lines` is the total over both windows, and `summaries` holds the count that each summary
// line gives.
struct WarningCase {
  const char* name;
  std::vector<RefusalStep> steps;
  bool close_at_end;
  std::size_t full_lines;
  std::vector<int> summaries;
};

TEST(WindowHost, WritesAFewRefusalWarningsPerWindowThenOneSummaryAMinute) {
  using R = Refusal;
  // The second case, step by step: of 12 refusals 5 are written and 7 left out. The one at 59
  // seconds makes 8, and the one at 60 makes 9 and brings the summary. The next 3 wait, and a
  // minute later the fourth brings a summary of 4, so the count starts again after each one.
  const std::vector<WarningCase> cases = {
      {"the first five in full, the rest left out", {{0, R::NAVIGATION, 12, 0}}, false, 5, {}},
      {"at most one summary a minute, counting all left out",
       {{0, R::NAVIGATION, 12, 0},
        {0, R::NAVIGATION, 1, 59},
        {0, R::NAVIGATION, 1, 1},
        {0, R::NAVIGATION, 3, 0},
        {0, R::NAVIGATION, 1, 60}},
       false,
       5,
       {9, 4}},
      {"each window has its own five",
       {{0, R::NAVIGATION, 7, 0}, {1, R::NAVIGATION, 3, 0}},
       false,
       8,
       {}},
      {"responses and downloads count with navigations",
       {{0, R::NAVIGATION, 2, 0}, {0, R::RESPONSE, 2, 0}, {0, R::DOWNLOAD, 3, 0}},
       true,
       5,
       {2}},
      {"a closed window writes what it left out", {{0, R::NAVIGATION, 8, 0}}, true, 5, {3}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedHost host;
    PlayedClock& time = host.time;
    FakeToolkit& tk = host.tk;
    const std::vector<WindowId> windows = {tk.create_window(spec("a")),
                                           tk.create_window(spec("b"))};
    int refused = 0, attempts = 0;
    std::string newest;
    for (const RefusalStep& step : c.steps) {
      time.now += std::chrono::seconds(step.seconds_before);
      for (int i = 0; i < step.count; ++i) {
        const WindowId w = windows[step.window];
        // Each attempt has an address of its own, so the summary's last message can be matched to
        // the newest refusal.
        newest = "https://example.com/" + std::to_string(attempts++);
        switch (step.what) {
          case Refusal::NAVIGATION:
            // navigate() returns true when the navigation is let through, so only a refusal is
            // counted.
            refused += tk.navigate(w, newest) ? 0 : 1;
            break;
          case Refusal::RESPONSE:
            refused += tk.respond(w, newest) ? 0 : 1;
            break;
          case Refusal::DOWNLOAD:
            tk.download(w, newest);
            // A download is counted as refused without a check, as no result is looked at here.
            ++refused;
            break;
        }
      }
    }
    // Closing the window writes the summary still owed, without waiting for the minute to pass.
    if (c.close_at_end) tk.close(windows[0]);
    tk.run_pending();
    const std::vector<std::string> warnings = host.warnings();

    EXPECT_EQ(refused, attempts) << "every attempt was refused";
    const std::vector<int> summaries = summary_counts(warnings);
    EXPECT_EQ(warnings.size(), c.full_lines + summaries.size());
    EXPECT_EQ(summaries, c.summaries);
    if (!summaries.empty()) {
      // A summary quotes the newest warning it left out, and in these cases that is the last
      // attempt made.
      EXPECT_TRUE(warnings.back().ends_with(newest)) << warnings.back();
    }
    const std::vector<std::string> events = tk.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "end-page 1"), 0) << "no flood here";
  }
}

// `windows` share the refusals in turn, and `stops` is how often window 1 must be stopped.
struct FloodCase {
  const char* name;
  int refusals;
  int millis_apart;
  int windows;  // the refusals go round these
  bool close_before_the_stop_runs;
  int stops;
};

TEST(WindowHost, StopsAPageWhoseRefusalsOverrunTheirBudget) {
  // The budget is 50 refusals in ten seconds for each window, and the next one overruns it. At
  // four a second, ten seconds hold only 40, so that page may go on. 90 over two windows are 45
  // each.
  const std::vector<FloodCase> cases = {
      {"51 within ten seconds", 51, 100, 1, false, 1},
      {"50 within ten seconds", 50, 0, 1, false, 0},
      {"one every quarter second for a minute", 240, 250, 1, false, 0},
      {"a burst of a thousand is stopped once", 1000, 0, 1, false, 1},
      {"90 shared by two windows", 90, 0, 2, false, 0},
      {"a window closed before its stop runs", 60, 0, 1, true, 0},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedHost host;
    PlayedClock& time = host.time;
    FakeToolkit& tk = host.tk;
    std::vector<WindowId> windows;
    for (int i = 0; i < c.windows; ++i) windows.push_back(tk.create_window(spec("w")));
    int refused = 0;
    for (int i = 0; i < c.refusals; ++i) {
      // Goes round the windows: with two of them, even turns hit the first and odd turns the
      // second.
      refused += tk.navigate(windows[i % c.windows], "https://example.com/") ? 0 : 1;
      time.now += std::chrono::milliseconds(c.millis_apart);
    }
    // The overrun has only queued the stop by now. Closing the window first means the stop finds
    // it gone when run_pending() gets to it.
    if (c.close_before_the_stop_runs) tk.close(windows[0]);
    tk.run_pending();
    const std::vector<std::string> warnings = host.warnings();

    EXPECT_EQ(refused, c.refusals) << "the flood ran";
    const auto stop_lines = std::count_if(warnings.begin(), warnings.end(), [](const auto& line) {
      return contains(line, "已停止並改顯示說明");
    });
    const std::vector<std::string> events = tk.events();
    const auto ended = std::find(events.begin(), events.end(), "end-page 1");
    if (c.stops == 0) {
      EXPECT_EQ(ended, events.end());
      // The line is logged when the budget is overrun and not when the stop is carried out, so the
      // window closed in between still has one.
      EXPECT_EQ(stop_lines, c.close_before_the_stop_runs ? 1 : 0);
      continue;
    }
    EXPECT_EQ(stop_lines, c.stops);
    EXPECT_EQ(std::count(events.begin(), events.end(), "end-page 1"), c.stops);
    ASSERT_NE(ended, events.end());
    // Checked before the next line reads the event after the stop.
    ASSERT_NE(ended + 1, events.end());
    EXPECT_EQ(*(ended + 1), "load-html 1") << "the window shows the notice next";
    EXPECT_TRUE(contains(tk.windows().at(0).spec.html, "已經停止"));
    EXPECT_TRUE(tk.windows().at(0).open);
    // The warnings left out before the stop are counted before it.
    EXPECT_EQ(summary_counts(warnings), std::vector<int>{46});
  }
}

// After a stop the budget starts afresh: the same flood brought back (the
// bundle loads its page again) is stopped again, and each stop is one line.
TEST(WindowHost, StopsAFloodAgainWhenItComesBack) {
  PlayedHost host;
  PlayedClock& time = host.time;
  FakeToolkit& tk = host.tk;
  const WindowId w = tk.create_window(spec("w"));
  for (int round = 0; round < 3; ++round) {
    tk.load_html(w, "<p>again</p>");
    // One more than the 50 that are allowed, all at the same moment of the played clock.
    for (int i = 0; i < 51; ++i) tk.navigate(w, "https://example.com/");
    // Carries out the queued stop before the next round loads its page.
    tk.run_pending();
    // The rounds are only a second apart, so all three fall within ten seconds. A fresh budget can
    // come only from the stop or the new load, not from old refusals running out.
    time.now += std::chrono::seconds(1);
  }
  const std::vector<std::string> warnings = host.warnings();
  const std::vector<std::string> events = tk.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "end-page 1"), 3);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const auto& line) { return contains(line, "已停止並改顯示說明"); }),
            3);
}

}  // namespace
