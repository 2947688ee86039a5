// The bundle API as bundles see it: the korvalin_toolkit module driving real
// windows, with Python code running on the toolkit's boot thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/gtk/gtk_testing.h"
#include "python_scripts.h"
#include "toolkit_test_support.h"

namespace {

namespace py = pybind11;
using toolkit_test::Watchdog;

// Helpers every script below may use: poll a page expression until it has a
// value, without ever sleeping on the GUI thread.
constexpr const char* PRELUDE = R"py(
import threading, time, json
import korvalin_toolkit as tk

def wait_for(window, expression, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = window.evaluate_js(expression)
        if value is not None:
            return value
        time.sleep(0.02)
    raise AssertionError("page never produced " + expression)
)py";

// The embedded module's functions are free functions that cannot reach the fixture, so SetUp
// leaves the running test's toolkit here. It is borrowed from the fixture's unique_ptr, so scripts
// may use it only while that test runs.
shell::toolkit::Toolkit* current_toolkit = nullptr;

// What the user does to a window, for the scripts below.
PYBIND11_EMBEDDED_MODULE(korvalin_testing, m) {
  m.def("close_as_user", [](py::object window) {
    // Window ids are not part of the bundle API; its repr carries them.
    const std::string text = py::str(py::repr(window));
    // What follows the last space is parsed, and stoull stops at the first character that is not a
    // digit, so a repr ending in " 7>" gives 7. With no digits there it throws, which pybind11
    // hands to the script as an exception. The repr needs the GIL, so this comes before the
    // release below.
    const shell::toolkit::WindowId id = std::stoull(text.substr(text.rfind(' ') + 1));
    py::gil_scoped_release release;
    shell::toolkit::gtk_testing::close_as_user(*current_toolkit, id);
  });
}

class PythonToolkit : public toolkit_test::BundleApiOnScreen {
 protected:
  void SetUp() override {
    // A skip in the base returns only from the base's SetUp, so the next line still runs then and
    // stores a null pointer. Nothing uses it, because gtest does not run the body of a test
    // skipped in SetUp.
    BundleApiOnScreen::SetUp();
    current_toolkit = tk.get();
  }

  // Runs `script` on the boot thread while the GUI loop runs on this one; the
  // script must close its windows. Returns the script's RESULT, or the
  // Python error's text.
  std::string run(const std::string& script) {
    // Written on the boot thread before the keeper window is destroyed. The loop cannot end while
    // the keeper is open, so the text is complete when it is returned below.
    std::string outcome;
    Watchdog guard("python script", 150);
    // This thread holds the GIL on entry and is about to block in the loop. Without the release,
    // the boot thread would wait for the GIL forever and the script would not start.
    py::gil_scoped_release release;
    // The loop runs only while a window is open: the script opens its own
    // from the boot thread, so a keeper window holds the loop until then.
    const shell::toolkit::WindowId keeper =
        tk->create_window(shell::toolkit::WindowSpec{.title = "keeper", .html = "<p>k</p>"});
    tk->run([&] {
      py::gil_scoped_acquire gil;
      // PRELUDE shares the script's fresh scope, so its imports and wait_for are globals there. A
      // Python error comes back as text instead of being thrown, so the keeper is still destroyed
      // and the test's comparison shows the error.
      outcome = toolkit_test::run_script(std::string(PRELUDE) + script);
      // Gives the GIL up again for destroy, so that a GUI thread or worker that needs Python
      // meanwhile is not blocked by this one.
      py::gil_scoped_release again;
      tk->destroy(keeper);
    });
    return outcome;
  }
};

// Covers values, errors and a callback that itself evaluates script. In the wait for readyState,
// "|| undefined" matters: a plain false would arrive as False, which is not None, and end the
// polling at once. After destroy, evaluate_js answers None and does not raise.
TEST_F(PythonToolkit, EvaluateJsReturnsPythonValuesAndRaisesJavascriptError) {
  EXPECT_EQ(run(R"py(
w = tk.create_window("evaluate", "<title>py</title><p id=p>青梧</p>")
seen_in_callback = []
w.on_loaded(lambda: seen_in_callback.append(w.evaluate_js("document.getElementById('p').textContent")))
results = [
    w.evaluate_js("1 + 1"),
    w.evaluate_js("({a: [1, 'x', null], b: {c: true}})"),
    w.evaluate_js("undefined"),
]
assert results == [2, {"a": [1, "x", None], "b": {"c": True}}, None], results
try:
    w.evaluate_js("throw new Error('the page says no')")
    raise AssertionError("no JavascriptError")
except tk.JavascriptError as error:
    assert str(error) == "the page says no", str(error)
assert issubclass(tk.JavascriptError, Exception)
wait_for(w, "document.readyState === 'complete' || undefined")
deadline = time.monotonic() + 30
while not seen_in_callback and time.monotonic() < deadline:
    time.sleep(0.02)
w.destroy()
assert w.evaluate_js("1") is None
RESULT = seen_in_callback
)py"),
            "['青梧']");
}

// The barrier for two proves that calls overlap: slow(1) and slow(2) both answer "together" only
// if they are inside it at the same time. Run one after the other, the first would break the
// barrier after 20 seconds and answer "alone", still within the 30 seconds wait_for allows, so the
// assertion would show it.
TEST_F(PythonToolkit, JsApiMethodsRunOnWorkerThreadsAndSettleThePromise) {
  // The page makes seven calls and is read once all seven have settled, whether resolved or
  // rejected. The underscore method, the plain attribute and the absent name must each reject,
  // with any message that does not carry the secret's text.
  EXPECT_EQ(run(R"py(
class Api:
    def __init__(self):
        self.threads = []
        self.barrier = threading.Barrier(2, timeout=20)
    def add(self, a, b):
        self.threads.append(threading.current_thread() is threading.main_thread())
        return {"sum": a + b, "who": "python"}
    def fail(self, what):
        raise ValueError("refused: " + what)
    def slow(self, n):
        try:
            self.barrier.wait()
            return "together"
        except threading.BrokenBarrierError:
            return "alone"
    def _secret(self):
        return "leaked"
    value = 3

api = Api()
w = tk.create_window("bridge", "<title>bridge</title>", js_api=api)
w.evaluate_js("""
  window.out = {};
  const keep = (k, p) => p.then(v => { out[k] = {ok: v}; }, e => { out[k] = {error: e.message, isError: e instanceof Error}; });
  keep("add", korvalin.api.add(2, 40));
  keep("fail", korvalin.api.fail("x"));
  keep("slow1", korvalin.api.slow(1));
  keep("slow2", korvalin.api.slow(2));
  keep("private", korvalin.api._secret());
  keep("attribute", korvalin.api.value());
  keep("missing", korvalin.api.nothing());
  0""")
out = wait_for(w, "Object.keys(out).length === 7 ? out : undefined")
w.destroy()
assert out["add"] == {"ok": {"sum": 42, "who": "python"}}, out
assert out["fail"] == {"error": "refused: x", "isError": True}, out
assert out["slow1"] == {"ok": "together"} and out["slow2"] == {"ok": "together"}, out
for key in ("private", "attribute", "missing"):
    assert "error" in out[key] and "leaked" not in json.dumps(out[key]), out
assert api.threads == [False], api.threads
RESULT = "ok"
)py"),
            "ok");
}

// Both windows finish loading before they are closed, since each closing callback reads its page's
// title. The short sleep gives a wrong close of the kept window time to show up.
TEST_F(PythonToolkit, OnlyFalseFromOnClosingKeepsTheWindowAndDestroyStillCloses) {
  // "asked kept" appears once, so destroy closes without asking again. RESULT is read straight
  // after destroy with no wait, so "closed kept" must have been recorded by the time destroy
  // returns.
  EXPECT_EQ(run(R"py(
import korvalin_testing
events = []
def watch(name, answer):
    w = tk.create_window(name, "<title>" + name + "</title>")
    loaded = threading.Event()
    w.on_loaded(loaded.set)
    def closing():
        events.append("asked " + str(w.evaluate_js("document.title")))
        return answer
    w.on_closing(closing)
    w.on_closed(lambda: events.append("closed " + name))
    assert loaded.wait(30)
    return w
kept = watch("kept", False)
let_go = watch("let-go", None)
korvalin_testing.close_as_user(kept)
korvalin_testing.close_as_user(let_go)
deadline = time.monotonic() + 30
while "closed let-go" not in events and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.3)
assert "closed kept" not in events, events
assert kept.evaluate_js("1 + 1") == 2
kept.destroy()
# The order of the two asks is the loop's: one close may be handled while the
# other's callback waits for its page.
RESULT = sorted(events)
)py"),
            "['asked kept', 'asked let-go', 'closed kept', 'closed let-go']");
}

TEST_F(PythonToolkit, ArgumentsAreCheckedAndLinksOpenOutside) {
  std::vector<std::string> opened;
  // Keeps appends to the list apart, whichever thread the opener is called on.
  std::mutex mutex;
  shell::toolkit::set_external_opener([&](const std::string& url) {
    std::lock_guard lock(mutex);
    opened.push_back(url);
  });
  // Six refused calls and the refused load_url make seven entries. An "accepted" among them would
  // show by its position which call got through.
  EXPECT_EQ(run(R"py(
errors = []
for call in (
    lambda: tk.create_window("neither"),
    lambda: tk.create_window("both", "<p>x</p>", url="app://bundle/index.html"),
    lambda: tk.create_window("remote", url="https://example.com/"),
    lambda: tk.create_window("file", url="file:///etc/passwd"),
    lambda: tk.open_external("file:///etc/passwd"),
    lambda: tk.open_external("javascript:alert(1)"),
):
    try:
        call()
        errors.append("accepted")
    except ValueError:
        errors.append("ValueError")
w = tk.create_window("ok", "<p>x</p>")
try:
    w.load_url("https://example.com/")
    errors.append("accepted")
except ValueError:
    errors.append("ValueError")
w.set_title("renamed")
w.destroy()
tk.open_external("https://example.com/download")
tk.open_external("mailto:someone@example.com")
RESULT = errors
)py"),
            "['ValueError', 'ValueError', 'ValueError', 'ValueError', 'ValueError', 'ValueError', "
            "'ValueError']");
  // The opener captures this test's locals by reference, so it must be replaced before they go out
  // of scope. The check above is an EXPECT, so a mismatch there still reaches this line.
  shell::toolkit::set_external_opener({});
  // Exactly the two accepted links, in call order: the refused file and javascript addresses did
  // not reach the opener either.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/download",
                                              "mailto:someone@example.com"}));
}

}  // namespace
