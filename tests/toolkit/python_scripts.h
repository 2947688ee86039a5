// Bundle-API scripts in the tests' embedded interpreter: a GTK toolkit bound
// to the korvalin_toolkit module, the helpers scripts poll with, and a
// script's RESULT read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "shell/runtime/toolkit_module.h"
#include "shell/toolkit/toolkit.h"

namespace toolkit_test {

// For scripts on the boot thread: `until(check, what)` polls `check` until it
// gives a true value and returns that value, sleeping on the boot thread and
// never on the GUI thread; `title(name)` is a window title that no other test
// process on the display uses.
inline constexpr const char* PY_POLLING = R"py(
import os, time

def until(check, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("never happened: " + what)

def title(name):
    return name + " " + str(os.getpid())
)py";

// Runs `script` in `scope`, the GIL held; str() of the RESULT it sets, or
// "python error: " and the error's text.
inline std::string run_script(const std::string& script,
                              const pybind11::dict& scope = pybind11::dict()) {
  try {
    pybind11::exec(script, scope);
    return pybind11::str(scope["RESULT"]);
  } catch (pybind11::error_already_set& error) {
    return std::string("python error: ") + error.what();
  }
}

// What run_bound() runs before its script: the bundle API as `tk`, and `w`,
// the toolkit's first window.
inline constexpr const char* PY_ONE_WINDOW = R"py(
import threading
import korvalin_toolkit as tk

w = tk.create_window("script", "<p>x</p>")
)py";

// Makes `toolkit` the one the bundle API drives and runs `script` (after
// PY_ONE_WINDOW) in `scope`, the GIL held; the RESULT it sets, through
// json.dumps. A Python error throws pybind11::error_already_set, which fails
// the test with its text.
inline nlohmann::json run_bound(shell::toolkit::Toolkit& toolkit, const char* script,
                                const pybind11::dict& scope = pybind11::dict()) {
  shell::runtime::bind_toolkit(toolkit);
  pybind11::exec(std::string(PY_ONE_WINDOW) + script, scope);
  return nlohmann::json::parse(
      std::string(pybind11::str(pybind11::module_::import("json").attr("dumps")(scope["RESULT"]))));
}

// A GTK toolkit that the bundle API drives, for the tests of real windows;
// they are skipped without a display.
class BundleApiOnScreen : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; ./dev test runs these under Xvfb";
    tk = shell::toolkit::make_gtk_toolkit();
    shell::runtime::bind_toolkit(*tk);
  }

  std::unique_ptr<shell::toolkit::Toolkit> tk;
};

}  // namespace toolkit_test
