#include "shell/runtime/toolkit_module.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/embed.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "shell/log/log.h"
#include "shell/runtime/interpreter.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"

namespace py = pybind11;

namespace shell::runtime {
namespace {

std::atomic<shell::toolkit::Toolkit*> current{nullptr};

shell::toolkit::Toolkit& bound() {
  shell::toolkit::Toolkit* toolkit = current.load();
  if (toolkit == nullptr) throw std::runtime_error("the window toolkit is not running");
  return *toolkit;
}

// A bundle's window. Holds only the id: the toolkit owns the real window and
// keeps answering after it has closed.
struct Window {
  shell::toolkit::WindowId id;
};

// Runs one call from the page on the calling (bundle) thread: {ok, the
// result's JSON text or the error message}. GIL held.
std::pair<bool, std::string> run_bridge_call(const PyHandle& api, const std::string& method,
                                             const std::string& args_json) {
  try {
    if (method.empty() || method.front() == '_') {
      throw py::attribute_error("js_api has no public method " + method);
    }
    py::object target = py::getattr(api.object(), method.c_str(), py::none());
    if (target.is_none() || !PyCallable_Check(target.ptr())) {
      throw py::attribute_error("js_api has no public method " + method);
    }
    py::module_ json = py::module_::import("json");
    py::object args = json.attr("loads")(args_json);
    py::object result = target(*args);
    return {true, py::str(json.attr("dumps")(result))};
  } catch (py::error_already_set& error) {
    std::string message = py::str(error.value());
    PythonError failure = to_python_error(error);
    shell::log::error("網頁呼叫的 Python 方法失敗：" + method, failure.details());
    return {false, message};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

// The Python threads ("bridge") that run js_api calls. A call goes to an idle
// worker, or to a new one when every worker is busy, so calls never queue
// behind a method that blocks; idle workers wait without the GIL. Reusing
// threads keeps a thread start out of every call's round trip.
class BridgeWorkers {
 public:
  // Runs `job` (which takes the GIL itself) on a worker. Any thread, GIL not
  // needed; it takes the GIL only to start a new worker.
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(_mutex);
      if (_idle > 0) {
        --_idle;  // that worker is spoken for
        _jobs.push_back(std::move(job));
        _ready.notify_one();
        return;
      }
    }
    py::gil_scoped_acquire gil;
    py::cpp_function body([this, job = std::move(job)]() mutable { work(std::move(job)); });
    py::module_::import("threading")
        .attr("Thread")(py::arg("target") = body, py::arg("name") = "bridge",
                        py::arg("daemon") = true)
        .attr("start")();
  }

 private:
  // A worker's life: its first job, then whatever it is given. Daemon
  // threads, so they never hold up the interpreter's exit. GIL held on entry.
  void work(std::function<void()> job) {
    shell::runtime::ReleasedGil release;
    for (;;) {
      job();
      std::unique_lock lock(_mutex);
      ++_idle;
      _ready.wait(lock, [this] { return !_jobs.empty(); });
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
  }

  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<std::function<void()>> _jobs;
  int _idle = 0;
};

BridgeWorkers& bridge_workers() {
  // Never destroyed: daemon workers may still wait on it while the process ends.
  static auto* workers = new BridgeWorkers();
  return *workers;
}

// The toolkit's bridge handler for `api`: called on the GUI thread, it only
// hands the call to a worker, so that a method may block.
shell::toolkit::BridgeHandler make_bridge(py::object api) {
  return [api = PyHandle(std::move(api))](const std::string& method, const std::string& args_json,
                                          shell::toolkit::BridgeReply reply) {
    bridge_workers().submit([api, method, args_json, reply] {
      std::pair<bool, std::string> answer;
      {
        py::gil_scoped_acquire gil;
        answer = run_bridge_call(api, method, args_json);
      }
      // Answered without the GIL, and nothing after it takes the GIL again:
      // once the page has its answer the application may end at any moment,
      // and a daemon thread that reaches for the GIL of a finalising
      // interpreter is ended in place.
      reply(answer.first, answer.second);
    });
  };
}

// Wraps a Python callback for the GUI thread: nothing may escape into GTK.
template <typename Result>
std::function<Result()> gui_callback(py::function callback, const char* what) {
  PyHandle handle(std::move(callback));
  return [handle, what]() -> Result {
    py::gil_scoped_acquire gil;
    try {
      py::object result = handle.object()();
      if constexpr (std::is_same_v<Result, bool>) {
        // Only an explicit False keeps the window: None means "no objection".
        return !result.is(py::bool_(false));
      }
    } catch (py::error_already_set& error) {
      PythonError failure = to_python_error(error);
      shell::log::error(what, failure.details());
    }
    if constexpr (std::is_same_v<Result, bool>) return true;
  };
}

// Window.emit(): the name and the payload checked here, in Python's terms;
// the toolkit carries the event without waiting for the GUI loop. GIL held.
void emit_event(shell::toolkit::WindowId window, const py::object& name,
                const py::object& payload) {
  if (!py::isinstance<py::str>(name)) {
    throw py::type_error("emit() name must be a str, not " +
                         std::string(py::str(py::type::of(name).attr("__name__"))));
  }
  const std::string text = name.cast<std::string>();
  if (text.empty()) throw py::value_error("emit() name must not be empty");
  std::string json;
  try {
    json =
        py::str(py::module_::import("json").attr("dumps")(payload, py::arg("allow_nan") = false));
  } catch (py::error_already_set& error) {
    // What JSON cannot carry: an object of another kind, NaN or infinity, a
    // cycle, nesting past the interpreter's limit.
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) &&
        !error.matches(PyExc_RecursionError)) {
      throw;
    }
    throw py::type_error("emit() payload cannot be sent as JSON: " +
                         std::string(py::str(error.value())));
  }
  ReleasedGil release;
  try {
    bound().emit(window, text, json);
  } catch (const std::invalid_argument& error) {
    // The name passed above; the rest is JSON the page could not read
    // (a lone surrogate, nesting too deep). Raised once the GIL is back.
    throw py::type_error(std::string("emit() payload cannot be sent as JSON: ") + error.what());
  }
}

}  // namespace
}  // namespace shell::runtime

PYBIND11_EMBEDDED_MODULE(korvalin_toolkit, m) {
  using shell::runtime::Window;
  m.doc() = "Korvalin web-view window toolkit (bundle API of shell version 1)";

  py::register_exception<shell::toolkit::JavascriptError>(m, "JavascriptError");

  py::class_<Window>(m, "Window")
      .def(
          "destroy", [](const Window& window) { shell::runtime::bound().destroy(window.id); },
          py::call_guard<shell::runtime::ReleasedGil>(),
          "Close the window; its closed callbacks run.")
      .def(
          "on_closed",
          [](const Window& window, py::function callback) {
            auto wrapped =
                shell::runtime::gui_callback<void>(std::move(callback), "視窗關閉事件處理失敗");
            shell::runtime::ReleasedGil release;
            shell::runtime::bound().on_closed(window.id, std::move(wrapped));
          },
          py::arg("callback"), "Call callback() once the window has closed (GUI thread).")
      .def(
          "on_loaded",
          [](const Window& window, py::function callback) {
            auto wrapped =
                shell::runtime::gui_callback<void>(std::move(callback), "載入完成事件處理失敗");
            shell::runtime::ReleasedGil release;
            shell::runtime::bound().on_loaded(window.id, std::move(wrapped));
          },
          py::arg("callback"),
          "Call callback() each time the content has finished loading (GUI thread).")
      .def(
          "on_closing",
          [](const Window& window, py::function callback) {
            auto wrapped =
                shell::runtime::gui_callback<bool>(std::move(callback), "視窗關閉前事件處理失敗");
            shell::runtime::ReleasedGil release;
            shell::runtime::bound().on_closing(window.id, std::move(wrapped));
          },
          py::arg("callback"),
          "Call callback() when the user asks to close the window; returning False keeps it open.")
      .def(
          "set_title",
          [](const Window& window, const std::string& title) {
            shell::runtime::bound().set_title(window.id, title);
          },
          py::arg("title"), py::call_guard<shell::runtime::ReleasedGil>(),
          "Change the window's title.")
      .def(
          "load_html",
          [](const Window& window, const std::string& html) {
            shell::runtime::bound().load_html(window.id, html);
          },
          py::arg("html"), py::call_guard<shell::runtime::ReleasedGil>(),
          "Show `html` in the window.")
      .def(
          "load_url",
          [](const Window& window, const std::string& url) {
            shell::runtime::bound().load_url(window.id, url);
          },
          py::arg("url"), py::call_guard<shell::runtime::ReleasedGil>(),
          "Show an app://bundle/ page in the window (ValueError for any other URL).")
      .def(
          "evaluate_js",
          [](const Window& window, const std::string& script) -> py::object {
            std::optional<std::string> json;
            {
              shell::runtime::ReleasedGil release;
              json = shell::runtime::bound().evaluate_js(window.id, script);
            }
            if (!json) return py::none();
            return py::module_::import("json").attr("loads")(*json);
          },
          py::arg("script"),
          "Run `script` in the page and return its value through JSON (None for undefined); "
          "raises JavascriptError when it throws.")
      .def("__repr__", [](const Window& window) {
        return "<korvalin_toolkit.Window " + std::to_string(window.id) + ">";
      });

  m.def(
      "create_window",
      [](std::string title, std::optional<std::string> html, int width, int height, bool resizable,
         std::string background_color, std::optional<std::string> url, py::object js_api,
         bool debug) {
        if (html.has_value() == url.has_value()) {
          throw py::value_error("give exactly one of html and url");
        }
        shell::toolkit::WindowSpec spec{std::move(title),
                                        html.value_or(""),
                                        width,
                                        height,
                                        resizable,
                                        std::move(background_color),
                                        url.value_or(""),
                                        debug,
                                        {}};
        if (!js_api.is_none()) spec.bridge = shell::runtime::make_bridge(std::move(js_api));
        shell::runtime::ReleasedGil release;
        return Window{shell::runtime::bound().create_window(spec)};
      },
      py::arg("title"), py::arg("html") = py::none(), py::arg("width") = 800,
      py::arg("height") = 600, py::arg("resizable") = true, py::arg("background_color") = "#FFFFFF",
      py::kw_only(), py::arg("url") = py::none(), py::arg("js_api") = py::none(),
      py::arg("debug") = false, "Create and show a window holding `html` or the page at `url`.");

  // Events from the program to the page.
  py::object window_class = m.attr("Window");
  window_class.attr("emit") = py::cpp_function(
      [](const Window& window, const py::object& name, const py::object& payload) {
        shell::runtime::emit_event(window.id, name, payload);
      },
      py::name("emit"), py::is_method(window_class), py::arg("name"),
      py::arg("payload") = py::none(),
      "Send the event `name` (a non-empty str) with `payload` (anything json.dumps can write) "
      "to the page's korvalin.on(name, handler) handlers. Returns at once, from any thread; "
      "events arrive in the order they were emitted, once the page has loaded.");

  m.def(
      "open_external", [](const std::string& url) { shell::toolkit::open_external(url); },
      py::arg("url"), py::call_guard<shell::runtime::ReleasedGil>(),
      "Open an http, https or mailto URL in the user's browser or mail program.");
}

namespace shell::runtime {

py::module_ bind_toolkit(shell::toolkit::Toolkit& toolkit) {
  current.store(&toolkit);
  return py::module_::import(TOOLKIT_MODULE);
}

void serve_bundle_folder(const std::filesystem::path& folder) {
  shell::toolkit::set_bundle_folder(folder);
}

}  // namespace shell::runtime
