// Window.emit() as bundles see it, on the fake toolkit: which arguments it
// takes, and the JSON that reaches the page's side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "tests/toolkit/fake_toolkit.h"
#include "tests/toolkit/python_scripts.h"

namespace {

namespace py = pybind11;
using nlohmann::json;
using shell::toolkit::WindowId;
using shell::toolkit::testing::FakeToolkit;

// Each case: the call, and what it raises ("ok" when nothing). It runs
// after PY_ONE_WINDOW, whose window `w` the events are for.
constexpr const char* SCRIPT = R"py(
closed = tk.create_window("closed", "<p>x</p>")
closed.destroy()
cycle = []
cycle.append(cycle)
deep = []
for _ in range(5000):
    deep = [deep]
cases = [
    ("name only", lambda: w.emit("tick")),
    ("payload", lambda: w.emit("data", {"a": [1, 2.5, "青梧"], "b": None, "c": True})),
    ("keywords", lambda: w.emit(name="kw", payload=(1, "</script>"))),
    ("closed window", lambda: closed.emit("tick", 1)),
    ("no name", lambda: w.emit()),
    ("bytes name", lambda: w.emit(b"tick")),
    ("number name", lambda: w.emit(1)),
    ("None name", lambda: w.emit(None, 1)),
    ("empty name", lambda: w.emit("")),
    ("object payload", lambda: w.emit("x", object())),
    ("set payload", lambda: w.emit("x", {1, 2})),
    ("NaN", lambda: w.emit("x", float("nan"))),
    ("infinity", lambda: w.emit("x", [float("inf")])),
    ("tuple key", lambda: w.emit("x", {(1, 2): 3})),
    ("cycle", lambda: w.emit("x", cycle)),
    ("too deep", lambda: w.emit("x", deep)),
    ("lone surrogate", lambda: w.emit("x", "\ud800")),
]
outcome = []
for label, call in cases:
    try:
        call()
        outcome.append([label, "ok"])
    except (TypeError, ValueError) as error:
        outcome.append([label, type(error).__name__])
# From another thread, after the others.
thread = threading.Thread(target=lambda: w.emit("from a thread", [1]))
thread.start()
thread.join()
RESULT = outcome
)py";

// Checks both ends of emit: first what each Python call raised, then which events came out at the
// adapter. A rejected call must leave no event behind.
TEST(PythonEmit, TakesANameAndJsonPayloadAndRaisesForAnythingElse) {
  FakeToolkit tk;
  json outcome;
  {
    // Running the script needs the GIL. The result is plain C++ JSON declared outside this block,
    // so the checks below can read it after the scope has ended.
    py::gil_scoped_acquire gil;
    outcome = toolkit_test::run_bound(tk, SCRIPT);
  }
  // The whole list is compared, so order and labels count too. Only the empty name is a
  // ValueError; wrong types and payloads that JSON can't carry, even a cycle or too deep a
  // nesting, are TypeErrors. Emitting to a closed window raises nothing.
  EXPECT_EQ(outcome, json::parse(R"([
      ["name only", "ok"], ["payload", "ok"], ["keywords", "ok"], ["closed window", "ok"],
      ["no name", "TypeError"], ["bytes name", "TypeError"], ["number name", "TypeError"],
      ["None name", "TypeError"], ["empty name", "ValueError"], ["object payload", "TypeError"],
      ["set payload", "TypeError"], ["NaN", "TypeError"], ["infinity", "TypeError"],
      ["tuple key", "TypeError"], ["cycle", "TypeError"], ["too deep", "TypeError"],
      ["lone surrogate", "TypeError"]])"));

  // What the page gets, once it has loaded: the accepted events, in order.
  const WindowId w = tk.windows().at(0).id;
  // Events are held until the page's load finishes, so without this step none of them would come
  // out.
  ASSERT_TRUE(tk.finish_load(w));
  // Delivery happens when the loop turns, not inside emit or finish_load.
  tk.run_pending();
  size_t delivered = 0;  // to any window
  for (const std::string& line : tk.events()) delivered += line.starts_with("event ") ? 1 : 0;
  // The space after the id keeps window 1 from also matching the lines of window 10.
  const std::string prefix = "event " + std::to_string(w) + " ";
  std::vector<json> got;
  for (const std::string& line : tk.events()) {
    if (line.starts_with(prefix)) got.push_back(json::parse(line.substr(prefix.size())));
  }
  // Five emits succeed but four events arrive, since the closed window's is dropped. A missing
  // payload becomes null and a tuple becomes an array. The thread's event is last because the
  // script starts that thread after all the cases.
  EXPECT_EQ(got, (std::vector<json>{
                     json::parse(R"({"name": "tick", "payload": null})"),
                     json::parse(R"({"name": "data", "payload":
                                     {"a": [1, 2.5, "青梧"], "b": null, "c": true}})"),
                     json::parse(R"({"name": "kw", "payload": [1, "</script>"]})"),
                     json::parse(R"({"name": "from a thread", "payload": [1]})"),
                 }));
  // Both are 4 here; had the closed window's event got through, the count over all windows would
  // be 5 and the list for this one still 4.
  EXPECT_EQ(delivered, got.size()) << "an event reached the closed window";
}

}  // namespace
