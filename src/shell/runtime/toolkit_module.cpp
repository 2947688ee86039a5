#include "shell/runtime/toolkit_module.h"

#include <atomic>

#include <pybind11/embed.h>
#include <pybind11/functional.h>

#include "shell/log/log.h"
#include "shell/runtime/interpreter.h"

namespace py = pybind11;

namespace runtime {
namespace {

std::atomic<toolkit::Toolkit*> current{nullptr};

toolkit::Toolkit& bound() {
  toolkit::Toolkit* toolkit = current.load();
  if (toolkit == nullptr) throw std::runtime_error("the window toolkit is not running");
  return *toolkit;
}

// A bundle's window. Holds only the id: the toolkit owns the real window and
// keeps answering after it has closed.
struct Window {
  toolkit::WindowId id;
};

}  // namespace
}  // namespace runtime

PYBIND11_EMBEDDED_MODULE(korvalin_toolkit, m) {
  using runtime::Window;
  m.doc() = "Korvalin web-view window toolkit (bundle API of shell version 1)";

  py::class_<Window>(m, "Window")
      .def("destroy",
           [](const Window& window) { runtime::bound().destroy(window.id); },
           py::call_guard<runtime::ReleasedGil>(), "Close the window; its closed callbacks run.")
      .def(
          "on_closed",
          [](const Window& window, py::function callback) {
            runtime::PyHandle handle(std::move(callback));
            runtime::ReleasedGil release;
            runtime::bound().on_closed(window.id, [handle] {
              try {
                handle.call();
              } catch (const std::exception& error) {
                // Runs on the GUI thread: nothing may escape into GTK.
                shell::log::error("視窗關閉事件處理失敗", shell::log::describe(error));
              }
            });
          },
          py::arg("callback"), "Call callback() once the window has closed.")
      .def("__repr__", [](const Window& window) {
        return "<korvalin_toolkit.Window " + std::to_string(window.id) + ">";
      });

  m.def(
      "create_window",
      [](std::string title, std::string html, int width, int height, bool resizable,
         std::string background_color) {
        toolkit::WindowSpec spec{std::move(title), std::move(html), width, height, resizable,
                                 std::move(background_color)};
        return Window{runtime::bound().create_window(spec)};
      },
      py::arg("title"), py::arg("html"), py::arg("width") = 800, py::arg("height") = 600,
      py::arg("resizable") = true, py::arg("background_color") = "#FFFFFF",
      py::call_guard<runtime::ReleasedGil>(), "Create and show a window holding `html`.");
}

namespace runtime {

py::module_ bind_toolkit(toolkit::Toolkit& toolkit) {
  current.store(&toolkit);
  return py::module_::import(TOOLKIT_MODULE);
}

}  // namespace runtime
