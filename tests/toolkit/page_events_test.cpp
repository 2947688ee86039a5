// Events from the program to the page, on the core over the fake adapter:
// what reaches the adapter, when and in which order; under ThreadSanitizer
// too.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/toolkit/bridge_message.h"
#include "tests/toolkit/fake_toolkit.h"
#include "toolkit_test_support.h"

namespace {

using nlohmann::json;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::Watchdog;

using toolkit_test::spec;

// The events the adapter was given for `window`, as {"name":...,"payload":...} values.
std::vector<json> delivered(const FakeToolkit& tk, WindowId window) {
  const std::string prefix = "event " + std::to_string(window) + " ";
  std::vector<json> events;
  for (const std::string& line : tk.events()) {
    if (line.starts_with(prefix)) events.push_back(json::parse(line.substr(prefix.size())));
  }
  return events;
}

// The names of those events, in order.
std::vector<std::string> names(const FakeToolkit& tk, WindowId window) {
  std::vector<std::string> out;
  for (const json& event : delivered(tk, window)) out.push_back(event.at("name"));
  return out;
}

TEST(PageEvent, WritesWellFormedEventsAndRefusesBadOnes) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"tick", "null"},
      {"進度", R"({"done": 3, "of": [1, 2.5, true], "note": "</script><script>x()</script>"})"},
      {"say \"hi\"\\", R"("a\u2028b\u2029c \" \\ \u0000 '")"},
      {"spaced", "  [1, 2]\n"},
      {"big", "12345678901234567890"},
  };
  for (const auto& [name, payload] : good) {
    SCOPED_TRACE(name + " " + payload);
    const std::string event = shell::toolkit::page_event(name, payload);
    EXPECT_EQ(json::parse(event), (json{{"name", name}, {"payload", json::parse(payload)}}));
    // One line of plain JSON: nothing in it can end a script or a string early.
    EXPECT_EQ(event.find('\n'), std::string::npos);
  }

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "null"},
      {"empty payload", ""},
      {"cut", "{\"a\": "},
      {"not a number", "NaN"},
      {"script", "alert(1)"},
      {"single quotes", "'x'"},
      {"two values", "1 2"},
      {"trailing", "null;alert(1)"},
      {"\xff\xfe", "null"},
      {"payload not UTF-8", "\"\xc3\x28\""},
      {"too deep", std::string(2000, '[') + std::string(2000, ']')},
  };
  for (const auto& [name, payload] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(shell::toolkit::page_event(name, payload), std::invalid_argument);
  }
}

// One step of a window's life: emit an event, or a load starts or finishes.
struct Step {
  enum { EMIT, START, FINISH } what;
  const char* name;                 // the event, for EMIT
  std::vector<std::string> so_far;  // the events the page has after the step
};

TEST(PageEvents, ArriveInOrderOnceThePageHasLoaded) {
  using S = Step;
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"held until the first load finishes",
       {{S::EMIT, "a", {}},
        {S::EMIT, "b", {}},
        {S::FINISH, "", {"a", "b"}},
        {S::EMIT, "c", {"a", "b", "c"}}}},
      {"a later load holds them too",
       {{S::FINISH, "", {}},
        {S::EMIT, "a", {"a"}},
        {S::START, "", {"a"}},
        {S::EMIT, "b", {"a"}},
        {S::EMIT, "c", {"a"}},
        {S::FINISH, "", {"a", "b", "c"}}}},
      {"a load that starts again before it finishes",
       {{S::START, "", {}},
        {S::EMIT, "a", {}},
        {S::START, "", {}},
        {S::EMIT, "b", {}},
        {S::FINISH, "", {"a", "b"}},
        {S::FINISH, "", {"a", "b"}}}},
  };
  for (const auto& [title, steps] : cases) {
    SCOPED_TRACE(title);
    FakeToolkit tk;
    const WindowId w = tk.create_window(spec("w"));
    const WindowId other = tk.create_window(spec("other"));
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = steps[i];
      if (step.what == S::EMIT) {
        tk.emit(w, step.name, R"({"step":)" + std::to_string(i) + "}");
      } else {
        ASSERT_TRUE(step.what == S::START ? tk.start_load(w) : tk.finish_load(w));
      }
      tk.run_pending();
      EXPECT_EQ(names(tk, w), step.so_far);
    }
    // Each event carries its own payload, to its own window only.
    for (const json& event : delivered(tk, w)) {
      const size_t step = event.at("payload").at("step");
      EXPECT_EQ(steps.at(step).name, event.at("name"));
    }
    EXPECT_TRUE(delivered(tk, other).empty());
  }
}

TEST(PageEvents, HeldEventsComeBeforeTheLoadedCallbacksAndWhatTheyEmit) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  std::vector<std::string> seen_by_callback;
  tk.on_loaded(w, [&] {
    seen_by_callback = names(tk, w);
    tk.emit(w, "from-callback", "null");
  });
  tk.emit(w, "early", "null");
  tk.run_pending();
  ASSERT_TRUE(tk.finish_load(w));
  tk.run_pending();
  EXPECT_EQ(seen_by_callback, std::vector<std::string>{"early"});
  EXPECT_EQ(names(tk, w), (std::vector<std::string>{"early", "from-callback"}));
}

TEST(PageEvents, ClosedOrUnknownWindowsAndAnEndedLoopGetNothing) {
  FakeToolkit tk;
  const WindowId open = tk.create_window(spec("open"));
  const WindowId held = tk.create_window(spec("held"));
  const WindowId closed = tk.create_window(spec("closed"));
  ASSERT_TRUE(tk.finish_load(open));
  ASSERT_TRUE(tk.finish_load(closed));
  tk.destroy(closed);

  tk.emit(held, "held", "null");
  tk.emit(closed, "after close", "null");
  tk.emit(closed + 100, "unknown", "null");
  tk.emit(open, "control", "null");  // the positive control: the same path reaches an open page
  tk.run_pending();
  tk.destroy(held);  // closes with its event still held
  tk.run_pending();
  EXPECT_FALSE(tk.finish_load(held));
  EXPECT_EQ(names(tk, open), std::vector<std::string>{"control"});
  EXPECT_TRUE(delivered(tk, held).empty());
  EXPECT_TRUE(delivered(tk, closed).empty());

  // Once the loop has ended, emit returns without doing anything, from the
  // GUI thread and from another alike.
  {
    Watchdog guard("run()", 20);
    tk.run([&] { tk.destroy(open); });
  }
  tk.emit(open, "late", "null");
  std::thread([&] { tk.emit(open, "late from a thread", "null"); }).join();
  tk.run_pending();
  EXPECT_EQ(names(tk, open), std::vector<std::string>{"control"});
  // The arguments are still checked.
  EXPECT_THROW(tk.emit(open, "", "null"), std::invalid_argument);
  EXPECT_THROW(tk.emit(open, "x", "{"), std::invalid_argument);
}

TEST(PageEvents, EmitReturnsWithoutWaitingForTheLoop) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  ASSERT_TRUE(tk.finish_load(w));
  {
    // Nothing turns the loop meanwhile: a call that waited for it would
    // never return.
    Watchdog guard("emit from a thread while the loop stands still", 20);
    std::thread([&] {
      for (const char* name : {"one", "two", "three"}) tk.emit(w, name, "[]");
    }).join();
  }
  EXPECT_TRUE(delivered(tk, w).empty());
  tk.run_pending();
  EXPECT_EQ(names(tk, w), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PageEvents, EachThreadsEventsArriveInItsOrderWhileLoadsComeAndGo) {
  constexpr int THREADS = 8;
  constexpr int EACH = 100;
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  std::vector<json> got;
  Watchdog guard("run()", 60);
  tk.run([&] {
    std::vector<std::thread> emitters;
    for (int t = 0; t < THREADS; ++t) {
      emitters.emplace_back([&, t] {
        for (int n = 0; n < EACH; ++n) {
          tk.emit(w, "e", json{{"thread", t}, {"n", n}}.dump());
        }
      });
    }
    std::thread loads([&] {
      for (int i = 0; i < 20; ++i) {
        tk.start_load(w);
        tk.finish_load(w);
      }
    });
    for (auto& emitter : emitters) emitter.join();
    loads.join();
    tk.finish_load(w);
    toolkit_test::eventually(
        [&] { return delivered(tk, w).size() >= static_cast<size_t>(THREADS * EACH); });
    got = delivered(tk, w);
    tk.destroy(w);
  });
  ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * EACH));
  std::vector<int> next(THREADS, 0);
  for (const json& event : got) {
    const int t = event.at("payload").at("thread");
    EXPECT_EQ(event.at("payload").at("n"), next[t]) << "thread " << t;
    next[t] = static_cast<int>(event.at("payload").at("n")) + 1;
  }
}

}  // namespace
