// Native dialogs end to end: the bundle API (korvalin_toolkit) opens real GTK
// dialogs, which the test answers with the keyboard as a user would (typing
// a path, Return, Escape), and the answers come back to Python. Each test
// has a display of its own with a window manager, which gives the dialog the
// keyboard focus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/toolkit/toolkit.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using toolkit_test::shell_output;
using toolkit_test::Watchdog;

// Before every script: a window for the dialogs, loaded.
constexpr const char* PRELUDE = R"py(
import threading, time
import korvalin_toolkit as tk

w = tk.create_window("parent", "<title>parent</title><p>parent</p>")
loaded = threading.Event()
w.on_loaded(loaded.set)
assert loaded.wait(60)
)py";

// What the user does once the dialog titled `title` is up: xdotool commands,
// played in order on the focused dialog.
struct User {
  std::string title;
  std::vector<std::string> actions;
};

class NativeDialogs : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; ./dev test runs these under Xvfb";
  }

  // Runs `script` (after PRELUDE, with FOLDER naming the test's folder) on
  // the boot thread beside the GUI loop, while `user` answers its dialog.
  // Returns the script's RESULT as JSON text, or the Python error's text.
  std::string run(const std::string& script, const User& user) {
    Watchdog guard("dialog script", 150);
    // A toolkit's loop runs once: each script gets one of its own.
    _toolkit = shell::toolkit::make_gtk_toolkit();
    shell::runtime::bind_toolkit(*_toolkit);
    std::string outcome;
    std::thread player([&] { play(user); });
    {
      py::gil_scoped_release release;
      // The loop runs while a window is open; this one holds it until the
      // script has made its own.
      const auto keeper = _toolkit->create_window(
          shell::toolkit::WindowSpec{.title = "keeper", .html = "<p>k</p>"});
      _toolkit->run([&] {
        {
          py::gil_scoped_acquire gil;
          try {
            py::dict scope;
            scope["FOLDER"] = folder.path().string();
            py::exec(std::string(PRELUDE) + script + "\nw.destroy()\n", scope);
            outcome = py::str(py::module_::import("json").attr("dumps")(scope["RESULT"]));
          } catch (py::error_already_set& error) {
            outcome = std::string("python error: ") + error.what();
          }
        }
        _toolkit->destroy(keeper);
      });
    }
    player.join();
    return outcome;
  }

  // A file in the test's folder.
  std::string make_file(const std::string& name) {
    const fs::path path = folder.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }

  testing_support::TempFolder folder;

 private:
  static void play(const User& user) {
    if (user.title.empty()) return;
    const std::string window = toolkit_test::window_id(user.title, std::chrono::seconds(60));
    if (window.empty()) {
      ADD_FAILURE() << "no dialog titled " << user.title;
      return;
    }
    shell_output("xdotool windowactivate --sync " + window);
    // The dialog has the focus: keys typed now reach it.
    toolkit_test::eventually([&] {
      return shell_output("xdotool getwindowfocus") == window + "\n" ||
             shell_output("xdotool getactivewindow") == window + "\n";
    });
    for (const std::string& action : user.actions) shell_output("xdotool " + action);
  }

  std::unique_ptr<shell::toolkit::Toolkit> _toolkit;
};

// Types `text`, a path of letters, digits and punctuation the shell passes
// through single quotes unchanged.
std::string type(const std::string& text) { return "type --delay 30 '" + text + "'"; }

TEST_F(NativeDialogs, FileDialogsReturnWhatTheUserTypedOrChose) {
  const std::string report = make_file("reports/report.txt");
  make_file("reports/other.md");
  const std::string reports = fs::path(report).parent_path().string();
  struct Case {
    const char* name;
    std::string script;
    User user;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"open, typed path",
       R"(RESULT = w.open_file_dialog(title="pick a report", directory=FOLDER,
                               filters=[("文字檔", ["*.txt"]), ("全部", ["*"])]))",
       {"pick a report", {type(report), "key Return"}},
       {report}},
      {"open, Escape",
       R"(RESULT = w.open_file_dialog(title="pick nothing"))",
       {"pick nothing", {"key Escape"}},
       nlohmann::json::array()},
      // Return alone takes the proposed name in the given folder.
      {"save, proposed name",
       R"(RESULT = w.save_file_dialog(title="save draft", directory=FOLDER, file_name="draft.txt"))",
       {"save draft", {"key Return"}},
       (folder.path() / "draft.txt").string()},
      {"save, typed path",
       R"(RESULT = w.save_file_dialog(title="save elsewhere", file_name="draft.txt"))",
       {"save elsewhere", {"key ctrl+a", type(reports + "/new.txt"), "key Return"}},
       reports + "/new.txt"},
      {"save, Escape",
       R"(RESULT = w.save_file_dialog(title="save nothing", directory=FOLDER))",
       {"save nothing", {"key Escape"}},
       nullptr},
      {"folder, typed path",
       R"(RESULT = w.folder_dialog(title="pick a folder", directory="/"))",
       {"pick a folder", {type(reports), "key Return"}},
       reports},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = run(c.script, c.user);
    ASSERT_TRUE(nlohmann::json::accept(outcome)) << outcome;
    EXPECT_EQ(nlohmann::json::parse(outcome), c.expected);
  }
  // A dialog chooses; it writes nothing.
  EXPECT_FALSE(fs::exists(folder.path() / "draft.txt"));
  EXPECT_FALSE(fs::exists(reports + "/new.txt"));
}

TEST_F(NativeDialogs, MessageDialogsAnswerReturnAndEscape) {
  struct Case {
    const char* name;
    std::string script;
    User user;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ok_cancel, Return",
       R"(RESULT = w.message_dialog("<b>儲存</b>變更？", title="save changes", buttons="ok_cancel"))",
       {"save changes", {"key Return"}},
       "ok"},
      {"ok_cancel, Escape",
       R"(RESULT = w.message_dialog("儲存變更？", title="keep changes", buttons="ok_cancel"))",
       {"keep changes", {"key Escape"}},
       "cancel"},
      {"yes_no, Return",
       R"(RESULT = w.message_dialog("結束？", title="quit now", kind="question", buttons="yes_no"))",
       {"quit now", {"key Return"}},
       "yes"},
      {"yes_no, Escape",
       R"(RESULT = w.message_dialog("結束？", title="quit later", kind="question", buttons="yes_no"))",
       {"quit later", {"key Escape"}},
       "no"},
      {"ok, Escape",
       R"(RESULT = w.message_dialog("完成", title="done", kind="error"))",
       {"done", {"key Escape"}},
       "cancel"},
      // From a window callback, on the GUI thread: the loop keeps turning
      // while the dialog waits, or it would never see the key.
      {"from a window callback",
       R"(
answers = []
def loaded_again():
    answers.append(w.message_dialog("再一次？", title="once more", buttons="yes_no"))
w.on_loaded(loaded_again)
w.load_html("<p>again</p>")
deadline = time.monotonic() + 60
while not answers and time.monotonic() < deadline:
    time.sleep(0.05)
RESULT = answers[0] if answers else "no answer"
)",
       {"once more", {"key Return"}},
       "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.script, c.user), "\"" + c.expected + "\"");
  }
}

TEST_F(NativeDialogs, BadArgumentsRaiseValueErrorAndShowNothing) {
  const std::string outcome = run(R"(
calls = [
    lambda: w.message_dialog("x", kind="fatal"),
    lambda: w.message_dialog("x", buttons="yes"),
    lambda: w.open_file_dialog(filters="*.txt"),
    lambda: w.open_file_dialog(filters=[("文字檔", "*.txt")]),
    lambda: w.open_file_dialog(filters=[("", ["*.txt"])]),
    lambda: w.open_file_dialog(filters=[("文字檔", [])]),
    lambda: w.open_file_dialog(filters=[("文字檔",)]),
    lambda: w.open_file_dialog(directory="relative"),
    lambda: w.save_file_dialog(file_name="a/b.txt"),
    lambda: w.folder_dialog(directory="a\0b"),
]
RESULT = []
for call in calls:
    try:
        call()
        RESULT.append("accepted")
    except ValueError:
        RESULT.append("ValueError")
# Keyword-only, as documented.
try:
    w.open_file_dialog("title")
    RESULT.append("positional accepted")
except TypeError:
    pass
# A pathlib folder is a folder; a closed window's dialog is cancelled at once.
import pathlib
w.destroy()
RESULT.append(w.folder_dialog(directory=pathlib.Path(FOLDER)))
RESULT.append(w.message_dialog("x", buttons="yes_no"))
)",
                                  User{});
  EXPECT_EQ(outcome, R"(["ValueError", "ValueError", "ValueError", "ValueError", "ValueError", )"
                     R"("ValueError", "ValueError", "ValueError", "ValueError", "ValueError", )"
                     R"(null, "no"])");
}

}  // namespace
