#include "shell/runtime/loader.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "shell/application.h"
#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/platform/platform.h"
#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/text/utf8.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using shell::update::Update;
using shell::update::UpdateStatus;

// A bundle's on_progress, called on the update's worker thread. The
// callable is a PyHandle: wherever the listener goes last, it is released
// under the interpreter lock, and never after the interpreter has gone.
shell::update::UpdateListener progress_listener(const py::object& on_progress) {
  if (on_progress.is_none()) return {};
  shell::runtime::PyHandle callable(on_progress);
  return [callable](const std::shared_ptr<Update>& update, const UpdateStatus&) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    try {
      callable.object()(py::cast(update));
    } catch (py::error_already_set& error) {
      shell::log::error("更新進度的處理失敗", error.what());
    }
  };
}

}  // namespace

// What a bundle's launch() receives as `info`.
PYBIND11_EMBEDDED_MODULE(_korvalin_launcher, m) {
  py::class_<Update, std::shared_ptr<Update>>(m, "Update")
      .def_property_readonly(
          "state", [](const Update& u) { return shell::update::state_name(u.status().state); })
      .def_property_readonly("version", [](const Update& u) { return u.status().version; })
      .def_property_readonly("received", [](const Update& u) { return u.status().received; })
      .def_property_readonly("total", [](const Update& u) { return u.status().total; })
      .def_property_readonly("error", [](const Update& u) { return u.status().error; })
      .def(
          "wait",
          [](const Update& u, std::optional<double> timeout) {
            // A daemon thread that wakes here while the interpreter is being
            // finalised is parked, not unwound through this frame.
            shell::runtime::ReleasedGil released;
            if (!timeout) return u.wait();
            return u.wait(std::chrono::duration<double>(std::max(0.0, *timeout)));
          },
          py::arg("timeout") = py::none(), "Wait until the update has finished; True once it has.")
      .def("__repr__", [](const Update& u) {
        const UpdateStatus status = u.status();
        return std::string("<Update ") + shell::update::state_name(status.state) +
               (status.version ? " " + *status.version : std::string()) + ">";
      });

  py::class_<shell::sequence::LauncherInfo, std::shared_ptr<shell::sequence::LauncherInfo>>(
      m, "LauncherInfo")
      .def(
          "check_for_update",
          [](const shell::sequence::LauncherInfo& info, const py::object& on_progress) {
            auto listener = progress_listener(on_progress);
            // Without the lock: the call may join a worker that has just
            // ended, and a listener released on that thread takes the lock.
            std::shared_ptr<Update> update;
            {
              shell::runtime::ReleasedGil released;
              update = info.check_for_update(std::move(listener));
            }
            return update;
          },
          py::arg("on_progress") = py::none(),
          "Start this process's background update, or return the one under way.")
      .def("restart", &shell::sequence::LauncherInfo::restart,
           py::call_guard<shell::runtime::ReleasedGil>(),
           "Close every window, end this process and start the shell anew.")
      .def_readonly("shell_version", &shell::sequence::LauncherInfo::shell_version)
      .def_readonly("shell_update_url", &shell::sequence::LauncherInfo::shell_update_url)
      .def_readonly("bundle_version", &shell::sequence::LauncherInfo::bundle_version)
      .def("mark_good", &shell::sequence::LauncherInfo::mark_good,
           py::call_guard<shell::runtime::ReleasedGil>(),
           "Confirm that the bundle works; only the first call counts.")
      .def("__repr__", [](const shell::sequence::LauncherInfo& info) {
        return "<LauncherInfo shell " + std::to_string(info.shell_version) + ", bundle " +
               info.bundle_version + ">";
      });
}

namespace shell::runtime {

using shell::sequence::LauncherInfo;
using shell::sequence::ShutdownAction;
using shell::sequence::StartFunction;

Layout detect_layout() {
  Layout layout;
  layout.executable = shell::platform::executable_path();
  std::error_code ec;
  layout.packaged =
      fs::is_directory(layout.executable.parent_path() / shell::layout::BUNDLE / "client", ec);
  return layout;
}

std::optional<fs::path> python_home(const Layout& layout) {
  if (!layout.packaged) return std::nullopt;
  return layout.executable.parent_path() / shell::layout::PYTHON_HOME;
}

shell::bundles::Bundle builtin_bundle(const Layout& layout) {
  // The package's bundle. A package build moved out of its layout has no
  // other bundle to find, and the start fails with the missing folder named.
  fs::path folder = layout.executable.parent_path() / shell::layout::BUNDLE;
#ifdef KORVALIN_DEVELOPMENT_BUNDLE
  if (!layout.packaged) {
    // The application's bundle folder in the source tree. Symbolic links are
    // resolved so that the folder named in logs and on sys.path is the real one.
    std::error_code ec;
    folder = fs::canonical(KORVALIN_DEVELOPMENT_BUNDLE, ec);
    if (ec) folder = KORVALIN_DEVELOPMENT_BUNDLE;
  }
#endif
  return {read_version(folder), folder};
}

std::string read_version(const fs::path& folder) {
  std::ifstream in(folder / "client" / "version.py", std::ios::binary);
  if (!in) return "0.0.0";
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return "0.0.0";
  std::string text = buffer.str();
  if (!shell::text::valid_utf8(text)) {
    throw std::runtime_error("版本檔不是有效的 UTF-8：" +
                             (folder / "client" / "version.py").string());
  }
  // ASCII digits and white space only; the match may start inside a longer word.
  static const std::regex pattern(
      R"re(VERSION[ \t\n\r\f\v]*=[ \t\n\r\f\v]*"([0-9]+\.[0-9]+\.[0-9]+)")re");
  std::smatch match;
  if (std::regex_search(text, match, pattern)) return match[1].str();
  return "0.0.0";
}

StartFunction import_and_launch(py::object toolkit) {
  struct Bound {
    shell::runtime::PyHandle toolkit;
    std::vector<std::string> inserted;  // this start function's own sys.path entries
  };
  auto bound = std::make_shared<Bound>(Bound{shell::runtime::PyHandle(std::move(toolkit)), {}});

  return [bound](const std::string& /*version*/, const fs::path& folder,
                 const std::shared_ptr<LauncherInfo>& info) -> ShutdownAction {
    py::gil_scoped_acquire gil;
    shell::log::trace("import");
    try {
      py::module_ sys = py::module_::import("sys");

      // A failed attempt's modules must never be reused by the next bundle.
      py::dict modules = sys.attr("modules");
      std::vector<py::object> doomed;
      for (auto item : modules) {
        std::string name = py::str(item.first);
        std::string top = name.substr(0, name.find('.'));
        for (const char* owned : BUNDLE_MODULES) {
          if (top == owned) doomed.push_back(py::reinterpret_borrow<py::object>(item.first));
        }
      }
      for (auto& name : doomed) PyDict_DelItem(modules.ptr(), name.ptr());

      py::list path = sys.attr("path");
      for (const auto& entry : bound->inserted) {
        py::str text(entry);
        while (path.contains(text)) path.attr("remove")(text);
      }
      bound->inserted = {folder.string()};
      path.insert(0, py::str(folder.string()));
      shell::runtime::serve_bundle_folder(folder);

      py::module_::import("_korvalin_launcher");
      py::object entry = py::module_::import("client.main");
      py::object launch = entry.attr("launch");
      shell::log::trace("launch");
      py::object result = launch(bound->toolkit.object(), py::cast(info));
      if (result.is_none()) return ShutdownAction();
      return [action = shell::runtime::PyHandle(result)] { action.call(); };
    } catch (py::error_already_set& error) {
      throw shell::runtime::to_python_error(error);
    }
  };
}

}  // namespace shell::runtime
