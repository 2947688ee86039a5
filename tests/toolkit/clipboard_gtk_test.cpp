// The clipboard as bundles use it, on real windows: text the bundle copies
// is pasted by another X client (xclip), and text another client copies is
// read by the bundle, from a thread of its own and from the GUI thread.
// Each test has a display of its own (WINDOW_MANAGER), whose clipboard no
// other test touches.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>

#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "python_scripts.h"
#include "shell/runtime/toolkit_module.h"
#include "toolkit_test_support.h"

extern char** environ;

namespace {

namespace py = pybind11;
using toolkit_test::eventually;
using toolkit_test::Watchdog;

// Chinese text over two lines, with what markup or a shell would read.
constexpr const char* COPIED = "青梧羅盤：複製測試 ✓\n第二行 & <b>粗體</b> $HOME";
constexpr const char* PASTED = "從別的程式複製：羅盤 ✓\n\t縮排的第二行 'quoted'";

// What `xclip -o` pastes from the clipboard now; nullopt when it fails (no
// owner yet, or one that is changing).
std::optional<std::string> xclip_paste() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen("xclip -selection clipboard -o 2>/dev/null", "r"), &pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), n);
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// An `xclip -i` that owns the clipboard with `text` until it is ended (or
// another client takes the clipboard over).
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    int input[2];
    if (pipe(input) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    // -quiet keeps it in the foreground, as this child, rather than a
    // daemon of its own that nobody would end.
    char* argv[] = {const_cast<char*>("xclip"),     const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-i"),
                    const_cast<char*>("-quiet"),    nullptr};
    const int spawned = posix_spawnp(&_pid, "xclip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
      close(input[1]);
      throw std::runtime_error("cannot start xclip");
    }
    const ssize_t written = write(input[1], text.data(), text.size());
    close(input[1]);
    if (written != static_cast<ssize_t>(text.size())) throw std::runtime_error("xclip's input");
  }
  ~XclipOwner() {
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

 private:
  pid_t _pid = 0;
};

class ClipboardGtk : public toolkit_test::BundleApiOnScreen {
 protected:
  // Runs `script` (with TEXT set to `text`) on the boot thread while the GUI
  // loop runs, then `after` there too (GIL released), then ends the loop.
  // Returns the script's RESULT, or the Python error's text.
  std::string run(const std::string& script, const std::string& text,
                  const std::function<void()>& after = {},
                  const std::function<void(py::dict&)>& add_to_scope = {}) {
    std::string outcome;
    Watchdog guard("clipboard script", 150);
    py::gil_scoped_release release;
    // The loop runs only while a window is open.
    const auto keeper =
        tk->create_window(shell::toolkit::WindowSpec{.title = "keeper", .html = "<p>k</p>"});
    tk->run([&] {
      {
        py::gil_scoped_acquire gil;
        py::dict scope;
        scope["TEXT"] = text;
        if (add_to_scope) add_to_scope(scope);
        outcome = toolkit_test::run_script(R"py(
import threading, time
import korvalin_toolkit as tk

def eventually(read, expected, seconds=60):
    deadline = time.monotonic() + seconds
    value = read()
    while value != expected and time.monotonic() < deadline:
        time.sleep(0.02)
        value = read()
    return value
)py" + script,
                                           scope);
      }
      if (after) after();
      tk->destroy(keeper);
    });
    return outcome;
  }
};

TEST_F(ClipboardGtk, TextTheBundleCopiesIsPastedByAnotherProgram) {
  std::optional<std::string> pasted;
  EXPECT_EQ(run(R"py(
RESULT = [tk.set_clipboard_text(TEXT), tk.clipboard_text() == TEXT]
try:
    tk.set_clipboard_text("a\0b")
except ValueError:
    RESULT.append("ValueError")
)py",
                COPIED,
                [&] {
                  // The loop must keep answering xclip's request: it is
                  // asked while it runs.
                  eventually([&] { return (pasted = xclip_paste()) == COPIED; },
                             std::chrono::seconds(60));
                }),
            "[None, True, 'ValueError']");
  EXPECT_EQ(pasted, COPIED);
}

TEST_F(ClipboardGtk, TextAnotherProgramCopiesIsReadByTheBundle) {
  std::unique_ptr<XclipOwner> owner;
  EXPECT_EQ(run(R"py(
# A display of its own: nobody has copied anything yet.
before = tk.clipboard_text()
copy()
from_worker = eventually(tk.clipboard_text, TEXT)
# From the GUI thread, inside a window callback.
loaded = threading.Event()
from_gui = []
w = tk.create_window("reader", "<p>r</p>")
def on_loaded():
    if not from_gui:
        from_gui.append(tk.clipboard_text())
        loaded.set()
w.on_loaded(on_loaded)
loaded.wait(60)
w.destroy()
RESULT = [before, from_worker == TEXT, from_gui == [TEXT]]
)py",
                PASTED, {},
                [&](py::dict& scope) {
                  // Another program copies, once the script has seen the
                  // empty clipboard.
                  scope["copy"] = py::cpp_function([&] {
                    py::gil_scoped_release release;
                    owner = std::make_unique<XclipOwner>(PASTED);
                  });
                }),
            "[None, True, True]");
}

}  // namespace
