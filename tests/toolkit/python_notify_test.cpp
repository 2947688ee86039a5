// notify() as bundles call it: against a private bus with the tests' own
// notification service, whose click runs the bundle's callback once, on a
// bridge worker; and on a desktop without a service, where it only logs.
// The process's service is made on notify()'s first use, from the session
// bus of that moment, so each desktop without a service is played in a child
// process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "shell/runtime/toolkit_module.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"
#include "tests/toolkit/notification_service.h"

namespace {

namespace py = pybind11;
using notification_test::NotifyCall;
using notification_test::PrivateBus;
using notification_test::TestService;
using shell::toolkit::testing::FakeToolkit;

// The bundle's side. notify() is called from a thread of the bundle's own,
// neither the GUI thread (this test's main thread) nor a bridge worker; a
// second notification, sent once the first one's callback has run, has its
// click handled after every click the service sent for the first. The
// script ends only once no bridge worker runs Python any more, so that
// nothing runs while the interpreter ends.
constexpr const char* CLICK_SCRIPT = R"py(
import sys, threading, time
import korvalin_toolkit as tk

runs = []
first_ran = threading.Event()
def on_click():
    runs.append((threading.get_ident(), threading.current_thread().name))
    first_ran.set()
second_ran = threading.Event()
def on_second_click():
    second_ran.set()

answers = []
def bundle_thread():
    answers.append(tk.notify("標題", "內文", on_click=on_click))
    first_ran.wait(60)
    answers.append(tk.notify("之後", "", on_click=on_second_click))
    second_ran.wait(60)
caller = threading.Thread(target=bundle_thread, name="caller")
caller.start()
caller.join()

def busy_workers():
    frames = sys._current_frames()
    # An idle worker waits inside threading's run(), outside Python.
    return [t for t in threading.enumerate()
            if t.name == "bridge" and t.ident in frames
            and frames[t.ident].f_code.co_name != "run"]
deadline = time.monotonic() + 60
while busy_workers() and time.monotonic() < deadline:
    time.sleep(0.01)

RESULT = {
    "answers": answers,
    "second ran": second_ran.is_set(),
    "runs": len(runs),
    "on a bridge worker": bool(runs) and runs[0][1] == "bridge",
    "not the caller's thread": bool(runs) and runs[0][0] != caller.ident,
    "not the GUI thread": bool(runs) and runs[0][0] != threading.main_thread().ident,
    "workers idle": not busy_workers(),
}
)py";

TEST(PythonNotify, ClickRunsTheCallbackOnceOnABridgeWorker) {
  PrivateBus bus;  // the session bus now, for the process's service
  TestService service(bus.address());
  FakeToolkit tk;  // this thread is the GUI thread
  py::gil_scoped_acquire gil;
  shell::runtime::bind_toolkit(tk);
  py::dict scope;
  py::exec(CLICK_SCRIPT, scope);
  const py::dict result = scope["RESULT"];
  const auto flag = [&](const char* key) { return result[key].cast<bool>(); };
  EXPECT_EQ(py::str(py::repr(result["answers"])).cast<std::string>(), "[None, None]");
  EXPECT_TRUE(flag("second ran"));
  EXPECT_EQ(result["runs"].cast<int>(), 1);
  EXPECT_TRUE(flag("on a bridge worker"));
  EXPECT_TRUE(flag("not the caller's thread"));
  EXPECT_TRUE(flag("not the GUI thread"));
  EXPECT_TRUE(flag("workers idle"));

  const std::vector<NotifyCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].summary, "標題");
  EXPECT_EQ(calls[0].body, "內文");
  EXPECT_EQ(calls[0].icon, "app.korvalin.Korvalin");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "開啟"}));
}

// In a child process: notify() with the process's service made on a
// desktop without one. Exits 0 when it returned None, raised nothing and
// logged exactly one INFO line; otherwise prints why and exits 1.
[[noreturn]] void notify_without_a_service(bool with_bus) {
  std::ostringstream why;
  {
    testing_support::TempFolder folder;
    std::optional<PrivateBus> bus;
    if (with_bus) {
      bus.emplace();  // nobody takes the service's name on it
    } else {
      // Neither an address nor the login's own bus socket.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    }
    const auto log = folder.path() / "launcher.log";
    shell::log::attach_file(log);
    {
      py::gil_scoped_acquire gil;
      try {
        py::dict scope;
        py::exec(R"py(
import korvalin_toolkit as tk
RESULT = repr(tk.notify("沒有服務的桌面", "內文", on_click=lambda: None))
)py",
                 scope);
        const std::string answer = py::str(scope["RESULT"]);
        if (answer != "None") why << "notify() returned " << answer << "\n";
      } catch (py::error_already_set& error) {
        why << "notify() raised " << error.what() << "\n";
      }
    }
    shell::log::detach();
    std::istringstream lines(testing_support::read_bytes(log));
    int info = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("INFO") == std::string::npos) continue;
      ++info;
      if (line.find("沒有服務的桌面") == std::string::npos) why << "INFO line: " << line << "\n";
    }
    if (info != 1) why << info << " INFO lines\n";
  }
  std::fputs(why.str().c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(why.str().empty() ? 0 : 1);
}

TEST(PythonNotifyDeathTest, WithoutAServiceNotifyOnlyLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(notify_without_a_service(true), testing::ExitedWithCode(0), "")
      << "a bus without the service";
  EXPECT_EXIT(notify_without_a_service(false), testing::ExitedWithCode(0), "") << "no bus at all";
}

}  // namespace
