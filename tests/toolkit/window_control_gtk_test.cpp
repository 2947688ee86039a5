// Window placement, size and state on real GTK windows that openbox manages
// on a display of their own: what the toolkit reads and reports must agree
// with what the X server says of the window. Part of it goes through the
// bundle API (korvalin_toolkit), as bundles use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"
#include "python_scripts.h"
#include "shell/toolkit/toolkit.h"
#include "toolkit_test_support.h"

namespace {

namespace py = pybind11;
using nlohmann::json;
using shell::toolkit::Position;
using shell::toolkit::Size;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using shell::toolkit::WindowState;
using toolkit_test::eventually;
using toolkit_test::Watchdog;

// What the X server says of the client window with this X id: its content
// size, its frame's outer position (the client's root position less the
// frame extents the window manager set), the _NET_WM_STATE atoms, whether
// it is viewable and whether it is the active window, and the screen size.
constexpr const char* X_REPORT = R"py(
import json, sys
from Xlib import X, display
d = display.Display()
root = d.screen().root
w = d.create_resource_object("window", int(sys.argv[1]))
def prop(window, name):
    value = window.get_full_property(d.intern_atom(name), X.AnyPropertyType)
    return list(value.value) if value else []
geometry = w.get_geometry()
origin = w.translate_coords(root, 0, 0)
left, right, top, bottom = prop(w, "_NET_FRAME_EXTENTS") or [0, 0, 0, 0]
active = prop(root, "_NET_ACTIVE_WINDOW")
screen = root.get_geometry()
print(json.dumps({
    "x": -origin.x - left, "y": -origin.y - top,
    "width": geometry.width, "height": geometry.height,
    "frame": [left, right, top, bottom],
    "states": [d.get_atom_name(a) for a in prop(w, "_NET_WM_STATE")],
    "viewable": w.get_attributes().map_state == X.IsViewable,
    "active": bool(active) and active[0] == w.id,
    "screen": [screen.width, screen.height],
}))
)py";

std::string unique_title(const std::string& name) { return name + " " + std::to_string(getpid()); }

json x_report(const std::string& title,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string id = toolkit_test::window_id(title, limit);
  if (id.empty()) return json{{"missing", title}};
  std::string script = X_REPORT;
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return json::parse(toolkit_test::shell_output("/usr/bin/python3 -c '" + quoted + "' " + id));
}

bool has_state(const json& report, const std::string& atom) {
  const auto& states = report.at("states");
  return std::find(states.begin(), states.end(), atom) != states.end();
}

// What the scripts below may ask of the X server.
PYBIND11_EMBEDDED_MODULE(korvalin_window_testing, m) {
  m.def("x_report", [](const std::string& title) {
    std::string text;
    {
      py::gil_scoped_release release;
      text = x_report(title).dump();
    }
    return py::module_::import("json").attr("loads")(text);
  });
}

// What every script imports, beside the polling helpers (scripts run on the
// boot thread, and `title` matches unique_title).
constexpr const char* PRELUDE = R"py(
import threading, time
import korvalin_toolkit as tk
import korvalin_window_testing as xt
)py";

class WindowControlOnScreen : public toolkit_test::BundleApiOnScreen {
 protected:
  WindowId open(WindowSpec spec) {
    spec.title = unique_title(spec.title);
    if (spec.html.empty() && spec.url.empty()) spec.html = "<p>window</p>";
    const WindowId id = tk->create_window(spec);
    windows.push_back(id);
    return id;
  }

  // Runs `body` on the boot thread beside the GUI loop, behind a keeper
  // window that holds the loop; every window closes afterwards, however the
  // body ends.
  void run(const std::function<void()>& body) {
    Watchdog guard("run()", 240);
    const WindowId keeper = open(WindowSpec{.title = "keeper", .html = "<p>k</p>"});
    tk->run([&] {
      try {
        body();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the test body threw: " << error.what();
      }
      for (WindowId w : windows) tk->destroy(w);
      tk->destroy(keeper);
    });
  }

  // Runs a Python script (with the polling helpers and PRELUDE) on the boot
  // thread; its RESULT, or the Python error's text.
  std::string run_python(const std::string& script) {
    std::string outcome;
    py::gil_scoped_release release;
    run([&] {
      py::gil_scoped_acquire gil;
      outcome = toolkit_test::run_script(std::string(toolkit_test::PY_POLLING) + PRELUDE + script);
    });
    return outcome;
  }

  std::vector<WindowId> windows;
};

// The last value a callback was given, read from the test's thread.
template <typename Value>
class Last {
 public:
  void set(Value value) {
    std::lock_guard lock(_mutex);
    _value = value;
  }
  std::optional<Value> get() const {
    std::lock_guard lock(_mutex);
    return _value;
  }

 private:
  mutable std::mutex _mutex;
  std::optional<Value> _value;
};

// After each step, once X shows the expected geometry: size() and
// position() read what X says, and on_resized / on_moved were last called
// with it (or never, while nothing changed).
TEST_F(WindowControlOnScreen, ResizeAndMoveAgreeWithWhatXReports) {
  struct Step {
    const char* name;
    std::function<void(WindowId)> act;
    Size size;
    Position position;
  };
  run([&] {
    WindowSpec spec{.title = "geometry", .html = "<p>g</p>", .width = 400, .height = 300};
    spec.position = Position{100, 80};
    const WindowId w = open(spec);
    const std::string title = unique_title("geometry");
    Last<Size> resized;
    Last<Position> moved;
    tk->on_resized(w, [&](Size s) { resized.set(s); });
    tk->on_moved(w, [&](Position p) { moved.set(p); });

    const std::vector<Step> steps = {
        {"as made", [](WindowId) {}, {400, 300}, {100, 80}},
        {"resized", [&](WindowId id) { tk->resize(id, 520, 360); }, {520, 360}, {100, 80}},
        {"moved", [&](WindowId id) { tk->move(id, 230, 170); }, {520, 360}, {230, 170}},
        {"grown to a new minimum",
         [&](WindowId id) { tk->set_min_size(id, 450, 400); },
         {520, 400},
         {230, 170}},
        {"resized below the minimum",
         [&](WindowId id) { tk->resize(id, 100, 100); },
         {450, 400},
         {230, 170}},
        // What a drag looks like to the window: many moves in a row, none of
        // them the toolkit's. The last one must be the one reported.
        {"dragged",
         [&](WindowId) {
           std::string moves;
           for (int i = 1; i <= 25; ++i) {
             moves += " windowmove %1 " + std::to_string(230 + 10 * i) + " " +
                      std::to_string(170 + 4 * i);
           }
           toolkit_test::shell_output("xdotool search --name '^" + title + "$'" + moves);
         },
         {450, 400},
         {480, 270}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.act(w);
      json report;
      const bool agreed = eventually([&] {
        report = x_report(title);
        return report.value("width", 0) == step.size.width &&
               report.value("height", 0) == step.size.height &&
               report.value("x", -1) == step.position.x && report.value("y", -1) == step.position.y;
      });
      ASSERT_TRUE(agreed) << report.dump();
      const auto heard = [&] {
        return (resized.get() == std::nullopt || resized.get() == step.size) &&
               (moved.get() == std::nullopt || moved.get() == step.position);
      };
      EXPECT_TRUE(eventually(
          [&] { return tk->size(w) == step.size && tk->position(w) == step.position && heard(); }));
      EXPECT_EQ(tk->size(w), step.size);
      EXPECT_EQ(tk->position(w), step.position);
      EXPECT_TRUE(heard());
    }
    // Each change was heard: the steps above would pass with no callback at all.
    EXPECT_EQ(resized.get(), (Size{450, 400}));
    EXPECT_EQ(moved.get(), (Position{480, 270}));
  });
}

// What create_window()'s placement asks for is what X shows, and what the
// toolkit reads.
TEST_F(WindowControlOnScreen, CreateWindowPlacesSizesAndStatesTheWindow) {
  struct Case {
    const char* name;
    std::function<void(WindowSpec&)> ask;
    WindowState state;
    std::function<bool(const json&)> shown;  // X's report, once it holds
  };
  const auto centred = [](const json& r) {
    const auto& frame = r.at("frame");
    const int outer_width = r.at("width").get<int>() + frame[0].get<int>() + frame[1].get<int>();
    const int outer_height = r.at("height").get<int>() + frame[2].get<int>() + frame[3].get<int>();
    const int dx = 2 * r.at("x").get<int>() + outer_width - r.at("screen")[0].get<int>();
    const int dy = 2 * r.at("y").get<int>() + outer_height - r.at("screen")[1].get<int>();
    return std::abs(dx) <= 2 && std::abs(dy) <= 2;
  };
  const std::vector<Case> cases = {
      {"placed",
       [](WindowSpec& s) {
         s.position = Position{150, 90};
       },
       WindowState::NORMAL,
       [](const json& r) { return r.at("x") == 150 && r.at("y") == 90 && r.at("viewable"); }},
      {"centred", [](WindowSpec&) {}, WindowState::NORMAL, centred},
      {"at least its minimum",
       [](WindowSpec& s) {
         s.min_size = Size{330, 250};
       },
       WindowState::NORMAL,
       [](const json& r) { return r.at("width") == 330 && r.at("height") == 250; }},
      {"maximized", [](WindowSpec& s) { s.maximized = true; }, WindowState::MAXIMIZED,
       [](const json& r) {
         return has_state(r, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                has_state(r, "_NET_WM_STATE_MAXIMIZED_HORZ") && r.at("width") > 300;
       }},
      {"fullscreen", [](WindowSpec& s) { s.fullscreen = true; }, WindowState::FULLSCREEN,
       [](const json& r) {
         return has_state(r, "_NET_WM_STATE_FULLSCREEN") &&
                json::array({r.at("width"), r.at("height")}) == r.at("screen");
       }},
      {"on top", [](WindowSpec& s) { s.on_top = true; }, WindowState::NORMAL,
       [](const json& r) { return has_state(r, "_NET_WM_STATE_ABOVE") && r.at("viewable"); }},
  };
  run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WindowSpec spec{.title = c.name, .html = "<p>c</p>", .width = 300, .height = 200};
      c.ask(spec);
      const WindowId w = open(spec);
      const std::string title = unique_title(c.name);
      json report;
      EXPECT_TRUE(eventually([&] {
        report = x_report(title);
        return !report.contains("missing") && c.shown(report);
      })) << report.dump();
      EXPECT_TRUE(eventually([&] {
        return tk->state(w) == c.state &&
               tk->size(w) == Size{report.at("width").get<int>(), report.at("height").get<int>()};
      })) << report.dump();
      EXPECT_EQ(tk->state(w), c.state);
      if (c.state == WindowState::NORMAL) {
        EXPECT_EQ(tk->position(w),
                  (Position{report.at("x").get<int>(), report.at("y").get<int>()}));
      }
      tk->destroy(w);
    }
  });
}

// A window made hidden loads its page but is never shown until show().
TEST_F(WindowControlOnScreen, AHiddenWindowShowsOnlyWhenAsked) {
  run([&] {
    WindowSpec spec{.title = "hidden", .html = "", .width = 300, .height = 200};
    spec.hidden = true;
    spec.html = "<title>hidden</title><p>here</p>";
    const WindowId w = open(spec);
    Last<WindowState> changed;
    tk->on_state_changed(w, [&](WindowState s) { changed.set(s); });
    // The positive control: its page is there and answers.
    EXPECT_EQ(tk->evaluate_js(w, "document.querySelector('p').textContent"), "\"here\"");
    const std::string title = unique_title("hidden");
    // Never shown, it has no X window at all: no need to wait for one.
    const json before = x_report(title, std::chrono::seconds(1));
    EXPECT_TRUE(before.contains("missing") || before.at("viewable") == false) << before.dump();
    EXPECT_EQ(tk->state(w), WindowState::HIDDEN);
    tk->focus(w);  // leaves it hidden
    EXPECT_EQ(tk->state(w), WindowState::HIDDEN);

    tk->show(w);
    json after;
    EXPECT_TRUE(eventually([&] {
      after = x_report(title);
      return !after.contains("missing") && after.at("viewable") == true;
    })) << after.dump();
    EXPECT_TRUE(eventually([&] { return tk->state(w) == WindowState::NORMAL; }));
    EXPECT_EQ(changed.get(), WindowState::NORMAL);
  });
}

// The bundle API: each state change shows in X, in `state` and in one
// on_state_changed call; focus moves the active window; bad arguments raise
// ValueError; a closed window reads None and ignores calls.
TEST_F(WindowControlOnScreen, StatesThroughTheBundleApi) {
  EXPECT_EQ(run_python(R"py(
w = tk.create_window(title("states"), "<p>s</p>", 400, 300)
heard = []
w.on_state_changed(heard.append)
def report():
    return xt.x_report(title("states"))
maximized = lambda r: "_NET_WM_STATE_MAXIMIZED_VERT" in r["states"] and "_NET_WM_STATE_MAXIMIZED_HORZ" in r["states"]
plain = lambda r: r["viewable"] and not maximized(r) and not {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN"} & set(r["states"])
steps = [
    ("maximized", w.maximize, maximized),
    ("normal", w.restore, plain),
    ("fullscreen", lambda: w.set_fullscreen(True),
     lambda r: "_NET_WM_STATE_FULLSCREEN" in r["states"] and [r["width"], r["height"]] == r["screen"]),
    ("normal", lambda: w.set_fullscreen(False), plain),
    ("minimized", w.minimize, lambda r: "_NET_WM_STATE_HIDDEN" in r["states"] and not r["viewable"]),
    ("normal", w.restore, plain),
    ("hidden", w.hide, lambda r: "missing" in r or not r["viewable"]),
    ("normal", w.show, plain),
]
for state, act, shown in steps:
    act()
    if state == "hidden":
        assert w.state == "hidden", w.state
    until(lambda: w.state == state and shown(report()) and heard[-1:] == [state], state)
assert heard == [state for state, _, _ in steps], heard

other = tk.create_window(title("other"), "<p>o</p>", 300, 200)
for target, name in ((other, "other"), (w, "states"), (other, "other")):
    target.focus()
    until(lambda: xt.x_report(title(name))["active"], "focus on " + name)

errors = []
for call in (
    lambda: w.resize(0, 10),
    lambda: w.resize(10, -3),
    lambda: w.resize(1.5, 10),
    lambda: w.resize(True, 10),
    lambda: w.resize(10 ** 12, 10),
    lambda: w.set_min_size("10", 10),
    lambda: w.set_min_size(10, 0),
    lambda: w.move(2 ** 40, 0),
    lambda: tk.create_window("x only", "<p>x</p>", x=10),
    lambda: tk.create_window("y only", "<p>x</p>", y=10),
    lambda: tk.create_window("no height", "<p>x</p>", min_size=(10,)),
    lambda: tk.create_window("text", "<p>x</p>", min_size="ab"),
    lambda: tk.create_window("zero", "<p>x</p>", min_size=(0, 10)),
    lambda: tk.create_window("zero width", "<p>x</p>", 0, 10),
):
    try:
        call()
        errors.append("accepted")
    except ValueError:
        errors.append("ValueError")
assert errors == ["ValueError"] * 14, errors

placed = tk.create_window(title("placed"), "<p>p</p>", 320, 240, x=60, y=50, min_size=(300, 200))
moved, resized = [], []
placed.on_moved(lambda x, y: moved.append((x, y)))
placed.on_resized(lambda width, height: resized.append((width, height)))
until(lambda: placed.position == (60, 50) and placed.size == (320, 240), "placed " + str(placed.position))
placed.move(90, 70)
placed.resize(360, 260)
until(lambda: moved[-1:] == [(90, 70)] and resized[-1:] == [(360, 260)], "moved and resized")
r = xt.x_report(title("placed"))
assert (r["x"], r["y"], r["width"], r["height"]) == (90, 70, 360, 260), r
assert placed.position == (90, 70) and placed.size == (360, 260)

other.destroy()
reads = (other.size, other.position, other.state)
for call in (other.minimize, other.maximize, other.restore, other.hide, other.show, other.focus,
             lambda: other.resize(10, 10), lambda: other.move(1, 1), lambda: other.set_on_top(True),
             lambda: other.set_fullscreen(True), lambda: other.set_min_size(5, 5),
             lambda: other.on_resized(print), lambda: other.on_moved(print),
             lambda: other.on_state_changed(print)):
    call()
w.destroy()
placed.destroy()
RESULT = reads
)py"),
            "(None, None, None)");
}

}  // namespace
