// The interpreter's end while bridge workers run bundle callbacks: the
// process must end cleanly whether a callback finishes in time, is still
// busy in Python, or is asked for after the end. Each case ends its own
// interpreter, so each runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"

namespace {

namespace py = pybind11;
using shell::toolkit::testing::FakeToolkit;

// A window whose menu item "go" runs `body` (Python, with `started` and
// `record` at hand) on a bridge worker.
constexpr const char* SCRIPT = R"py(
import threading, time
import korvalin_toolkit as tk
started = threading.Event()
def go():
    started.set()
    {body}
w = tk.create_window("end", "<p>end</p>")
w.set_menu([("選單", [("go", go)])])
)py";

// Picks the item, waits until its callback runs, then ends the interpreter
// as the shell does at exit (its exit hooks, then finalisation); with
// `again`, picks the item once more after the end. Exits the process with 0
// when all of that returned.
[[noreturn]] void end_while_busy(const std::string& body, const std::filesystem::path& record,
                                 bool again) {
  FakeToolkit tk;  // this thread is its GUI thread
  {
    shell::runtime::InterpreterOptions options;
    options.executable = "/proc/self/exe";
    std::optional<shell::runtime::Interpreter> python(options);
    shell::runtime::bind_toolkit(tk);
    py::dict scope;
    scope["record"] = record.string();
    std::string script = SCRIPT;
    script.replace(script.find("{body}"), 6, body);
    py::exec(script, scope);
    if (!tk.activate_menu_item(tk.windows().at(0).id, 1)) std::_Exit(2);
    if (!scope["started"].attr("wait")(60).cast<bool>()) std::_Exit(3);
    python.reset();
  }
  if (again && !tk.activate_menu_item(tk.windows().at(0).id, 1)) std::_Exit(4);
  std::exit(0);
}

struct Case {
  const char* name;
  const char* body;  // the callback's rest, after it has started
  bool again;
  const char* record;  // what the callback wrote by the end
};

TEST(BridgeEnd, TheInterpreterEndsCleanlyWhateverItsWorkersDo) {
  // Forked children ("fast" death tests) write where this process reads:
  // it starts no thread of its own.
  const Case cases[] = {
      // The end waits for a callback that is about to finish.
      {"finishes soon", "time.sleep(0.3); open(record, 'w').write('done')", false, "done"},
      // One that never finishes is left behind, and never runs again.
      {"busy for good", "\n    while True:\n        time.sleep(0.01)", false, ""},
      {"busy computing", "\n    while True:\n        sum(range(1000))", false, ""},
      // A pick after the end runs nothing.
      {"picked after the end", "open(record, 'a').write('ran ')", true, "ran "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempFolder dir;
    const auto record = dir.path() / "record.txt";
    EXPECT_EXIT(end_while_busy(c.body, record, c.again), testing::ExitedWithCode(0), "");
    const std::string written =
        std::filesystem::exists(record) ? testing_support::read_bytes(record) : "";
    EXPECT_EQ(written, c.record);
  }
}

}  // namespace
