// The bundle runtime on its own thread: bundle code started through call()
// runs on Python's main thread, so the threads it starts are joined when the
// runtime finishes, as in a standalone interpreter.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <pybind11/embed.h>

#include "shell/runtime/runtime_thread.h"
#include "tests/support/temp_folder.h"

namespace py = pybind11;

namespace {

shell::runtime::InterpreterOptions options() {
  shell::runtime::InterpreterOptions o;
  o.executable = "/proc/self/exe";
  return o;
}

// One process, one interpreter: both behaviours are checked on one runtime.
TEST(RuntimeThread, RunsCallsOnPythonsMainThreadAndJoinsTheirThreadsAtTheEnd) {
  testing_support::TempFolder dir;
  const auto record = dir.path() / "record.txt";
  shell::runtime::RuntimeThread python(options(), {});
  python.wait_ready();

  bool on_main = false;
  python.call([&] {
    py::gil_scoped_acquire gil;
    py::dict scope;
    scope["record"] = record.string();
    py::exec(R"(
import threading, time
on_main = threading.current_thread() is threading.main_thread()

def late():
    time.sleep(0.5)
    with open(record, "w") as f:
        f.write(f"finished daemon={threading.current_thread().daemon}")

threading.Thread(target=late).start()
)",
             scope);
    on_main = scope["on_main"].cast<bool>();
  });
  EXPECT_TRUE(on_main);

  // An error inside a call reaches the caller; the runtime carries on.
  EXPECT_THROW(python.call([] { throw std::runtime_error("task failed"); }), std::runtime_error);

  python.finish();
  EXPECT_EQ(testing_support::read_bytes(record), "finished daemon=False");
  EXPECT_THROW(python.call([] {}), std::logic_error);
}

}  // namespace
