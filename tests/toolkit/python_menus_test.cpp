// Window.set_menu() and Window.on_files_dropped() as bundles see them, on the
// fake toolkit: which menus raise, what reaches the adapter, and where
// dropped paths arrive and callbacks run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"
#include "tests/toolkit/python_scripts.h"
#include "tests/toolkit/toolkit_test_support.h"

namespace {

namespace py = pybind11;
using nlohmann::json;
using shell::toolkit::WindowId;
using shell::toolkit::testing::FakeToolkit;

// Each case: the menu, and what set_menu raises ("ok" when nothing). It runs
// after PY_ONE_WINDOW, whose window `w` gets the menus.
constexpr const char* SCRIPT = R"py(
picked = []
done = threading.Event()
def pick():
    picked.append(threading.current_thread().name)
    done.set()
failed = threading.Event()
def fail():
    failed.set()
    raise RuntimeError("boom")
cycle = []
cycle.append(("again", cycle))
cases = [
    ("bad: not a list", "File"),
    ("bad: pair not a tuple", [["File", [("Open", pick)]]]),
    ("bad: label not str", [(b"File", [("Open", pick)])]),
    ("bad: items not a list", [("File", ("Open", pick))]),
    ("bad: entry a str", [("File", ["Open"])]),
    ("bad: callback not callable", [("File", [("Open", 1)])]),
    ("bad: shortcut not str", [("File", [("Open", pick, 5)])]),
    ("bad: shortcut unreadable", [("File", [("Open", pick, "Ctrl+Shift")])]),
    ("bad: shortcut twice", [("File", [("a", pick, "Ctrl+O"), ("b", pick, "Ctrl+O")])]),
    ("bad: empty label", [("File", [("", pick)])]),
    ("bad: NUL label", [("File", [("a\0b", pick)])]),
    ("bad: four-tuple", [("File", [("Open", pick, "Ctrl+O", 1)])]),
    ("bad: cycle", [("File", cycle)]),
    ("good", [("檔案", [("開啟", pick, "Ctrl+O"), None, ("最近", [("失敗", fail)])]),
              ("說明", [])]),
]
outcome = []
for label, menu in cases:
    try:
        w.set_menu(menu)
        outcome.append([label, "ok"])
    except (TypeError, ValueError) as error:
        outcome.append([label, type(error).__name__])
dropped = []
w.on_files_dropped(lambda paths: dropped.append((threading.current_thread().name, paths)))
RESULT = outcome
)py";

TEST(PythonMenus, RaiseValueErrorForBadMenusRunCallbacksOnBridgeWorkersAndPassDroppedPaths) {
  FakeToolkit tk;
  py::gil_scoped_acquire gil;
  py::dict scope;
  const json outcome = toolkit_test::run_bound(tk, SCRIPT, scope);
  for (const json& entry : outcome) {
    const std::string label = entry[0];
    EXPECT_EQ(entry[1], label.starts_with("good") ? "ok" : "ValueError") << label;
  }
  const WindowId w = tk.windows().at(0).id;
  // Only the good menu reached the window.
  std::vector<std::string> menus;
  for (const std::string& line : tk.events()) {
    if (line.starts_with("menu ")) menus.push_back(line);
  }
  EXPECT_EQ(menus, std::vector<std::string>{"menu " + std::to_string(w) +
                                            " 檔案[開啟#1@O,-,最近[失敗#2]] 說明[]"});

  // Dropped files reach the callback on the GUI thread, as a list of str.
  {
    py::gil_scoped_release release;
    ASSERT_TRUE(tk.drop_files(w, {"/tmp/a b.txt", "/home/使用者/c"}));
  }
  EXPECT_EQ(py::str(py::repr(scope["dropped"])).cast<std::string>(),
            "[('MainThread', ['/tmp/a b.txt', '/home/使用者/c'])]");

  // Menu callbacks run on bridge workers; one that raises goes to the log,
  // and the next one still runs.
  testing_support::TempFolder dir;
  shell::log::attach_file(dir.path() / "launcher.log");
  {
    py::gil_scoped_release release;
    ASSERT_TRUE(tk.activate_menu_item(w, 2));
    ASSERT_TRUE(tk.activate_menu_item(w, 1));
  }
  ASSERT_TRUE(scope["done"].attr("wait")(60).cast<bool>());
  ASSERT_TRUE(scope["failed"].attr("wait")(60).cast<bool>());
  EXPECT_EQ(py::str(py::repr(scope["picked"])).cast<std::string>(), "['bridge']");
  {
    py::gil_scoped_release release;
    EXPECT_TRUE(toolkit_test::eventually([&] {
      const std::string log = testing_support::read_bytes(dir.path() / "launcher.log");
      return log.find("選單項目的處理失敗") != std::string::npos &&
             log.find("RuntimeError: boom") != std::string::npos;
    }));
  }
  shell::log::detach();

  // None removes the bar.
  py::exec("w.set_menu(None)", scope);
  EXPECT_EQ(tk.events().back(), "menu " + std::to_string(w) + " none");
}

}  // namespace
