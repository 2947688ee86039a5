#include "shell/runtime/toolkit_module.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>
#include <stdexcept>
#include <string>

#include <pybind11/embed.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "shell/log/log.h"
#include "shell/runtime/interpreter.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/notifications.h"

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
//
// The interpreter's end (its exit hooks, before finalisation) ends the
// bridge: it takes no job from then on, and waits a little for the jobs in
// progress, such as a menu callback that saves, then closes the last window.
// A worker still busy after that is ended by finalisation, and parks
// (with_gil) rather than bring the process down.
class BridgeWorkers {
 public:
  // Runs `job` on a worker; the job enters Python through with_gil(). Does
  // nothing once the bridge has ended. Any thread, GIL not needed; it takes
  // the GIL only to start a new worker.
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(_mutex);
      if (_ended) return;
      ++_busy;
      if (_idle > 0) {
        --_idle;  // that worker is spoken for
        _jobs.push_back(std::move(job));
        _ready.notify_one();
        return;
      }
    }
    try {
      // A caller of another thread (a notification click) may get here
      // while finalisation runs, which ends a thread waiting for the GIL by
      // unwinding it; the catch below would swallow that unwinding, and the
      // process would abort. with_gil() parks such a thread instead.
      with_gil([&] {
        py::cpp_function body([this, job = std::move(job)]() mutable { work(std::move(job)); });
        py::module_::import("threading")
            .attr("Thread")(py::arg("target") = body, py::arg("name") = "bridge",
                            py::arg("daemon") = true)
            .attr("start")();
      });
    } catch (...) {
      shell::log::error("無法啟動執行網頁呼叫的執行緒",
                        shell::log::describe(std::current_exception()));
      job_done();
    }
  }

  // Takes no job from now on, and waits up to `grace` for the jobs in
  // progress; false when some are still running then. Any thread, without
  // the GIL (the jobs need it).
  bool end(std::chrono::milliseconds grace) {
    std::unique_lock lock(_mutex);
    _ended = true;
    return _done.wait_for(lock, grace, [this] { return _busy == 0; });
  }

 private:
  // A worker's life: its first job, then whatever it is given. Daemon
  // threads, so they never hold up the interpreter's exit. GIL held on entry.
  void work(std::function<void()> job) {
    shell::runtime::ReleasedGil release;
    for (;;) {
      job();
      job_done();
      std::unique_lock lock(_mutex);
      ++_idle;
      _ready.wait(lock, [this] { return !_jobs.empty(); });
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
  }

  void job_done() {
    std::lock_guard lock(_mutex);
    if (--_busy == 0) _done.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _done;
  std::deque<std::function<void()>> _jobs;
  int _idle = 0;
  int _busy = 0;  // jobs handed out and not yet finished
  bool _ended = false;
};

BridgeWorkers& bridge_workers() {
  // Never destroyed: daemon workers may still wait on it while the process ends.
  static auto* workers = new BridgeWorkers();
  return *workers;
}

// How long the interpreter's end waits for bridge jobs in progress.
constexpr std::chrono::seconds BRIDGE_GRACE{2};

// The interpreter's exit hook that ends the bridge. GIL held.
void end_bridge() {
  bool ended = false;
  {
    ReleasedGil release;
    ended = bridge_workers().end(BRIDGE_GRACE);
  }
  if (!ended) {
    shell::log::warning("程式結束時仍有網頁呼叫或選單、通知的處理在執行，" +
                        std::to_string(BRIDGE_GRACE.count()) + " 秒後不再等待");
  }
}

// The toolkit's bridge handler for `api`: called on the GUI thread, it only
// hands the call to a worker, so that a method may block.
shell::toolkit::BridgeHandler make_bridge(py::object api) {
  return [api = PyHandle(std::move(api))](const std::string& method, const std::string& args_json,
                                          shell::toolkit::BridgeReply reply) {
    bridge_workers().submit([api, method, args_json, reply] {
      std::pair<bool, std::string> answer;
      with_gil([&] { answer = run_bridge_call(api, method, args_json); });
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

// Window placement, size and state.

// A whole number the bundle gave, for a size or a position: ValueError for
// anything else, a float, a bool or an int past C's, so that a bad size is a
// ValueError however it is bad. GIL held.
int whole_number(py::handle value, const char* what) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::value_error(std::string(what) + " must be an integer");
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < INT_MIN || number > INT_MAX) {
    throw py::value_error(std::string(what) + " is out of range");
  }
  return static_cast<int>(number);
}

// create_window's placement arguments into `spec`; the core checks the sizes.
void place_window(shell::toolkit::WindowSpec& spec, py::handle x, py::handle y,
                  py::handle min_size) {
  if (x.is_none() != y.is_none()) throw py::value_error("give both x and y, or neither");
  if (!x.is_none()) spec.position = {whole_number(x, "x"), whole_number(y, "y")};
  if (min_size.is_none()) return;
  if (!py::isinstance<py::tuple>(min_size) && !py::isinstance<py::list>(min_size)) {
    throw py::value_error("min_size must be a (width, height) pair");
  }
  const auto pair = py::reinterpret_borrow<py::sequence>(min_size);
  if (pair.size() != 2) throw py::value_error("min_size must be a (width, height) pair");
  spec.min_size = {whole_number(pair[0], "min_size width"),
                   whole_number(pair[1], "min_size height")};
}

// Wraps a Python callback that takes arguments for the GUI thread, as
// gui_callback() does those without: nothing may escape into GTK.
template <typename... Args>
std::function<void(Args...)> gui_event_callback(py::function callback, const char* what) {
  PyHandle handle(std::move(callback));
  return [handle, what](Args... args) {
    py::gil_scoped_acquire gil;
    try {
      handle.object()(args...);
    } catch (py::error_already_set& error) {
      PythonError failure = to_python_error(error);
      shell::log::error(what, failure.details());
    }
  };
}

template <typename Value>
py::object read_window(const Window& window, std::optional<Value> (shell::toolkit::Toolkit::*read)(
                                                 shell::toolkit::WindowId)) {
  std::optional<Value> value;
  {
    ReleasedGil release;
    value = (bound().*read)(window.id);
  }
  if (!value) return py::none();
  if constexpr (std::is_same_v<Value, shell::toolkit::Size>) {
    return py::make_tuple(value->width, value->height);
  } else if constexpr (std::is_same_v<Value, shell::toolkit::Position>) {
    return py::make_tuple(value->x, value->y);
  } else {
    return py::str(shell::toolkit::state_name(*value));
  }
}

// A Window method that makes one call of the toolkit with the GIL released.
template <typename... Args>
auto window_call(void (shell::toolkit::Toolkit::*call)(shell::toolkit::WindowId, Args...)) {
  return [call](const Window& window, Args... args) {
    ReleasedGil release;
    (bound().*call)(window.id, args...);
  };
}

// The same for a (width, height) or (x, y) pair.
auto pair_call(void (shell::toolkit::Toolkit::*call)(shell::toolkit::WindowId, int, int),
               const char* first, const char* second) {
  return [call, first, second](const Window& window, py::handle a, py::handle b) {
    const int one = whole_number(a, first);
    const int two = whole_number(b, second);
    ReleasedGil release;
    (bound().*call)(window.id, one, two);
  };
}

void bind_window_control(py::module_& m) {
  using shell::toolkit::Toolkit;
  auto window = py::reinterpret_borrow<py::class_<Window>>(m.attr("Window"));
  window
      .def_property_readonly(
          "size", [](const Window& w) { return read_window(w, &Toolkit::size); },
          "(width, height) of the content, in logical pixels; None once closed.")
      .def_property_readonly(
          "position", [](const Window& w) { return read_window(w, &Toolkit::position); },
          "(x, y) of the frame's top-left corner, in logical pixels; None once closed.")
      .def_property_readonly(
          "state", [](const Window& w) { return read_window(w, &Toolkit::state); },
          "'normal', 'minimized', 'maximized', 'fullscreen' or 'hidden'; None once closed.")
      .def("resize", pair_call(&Toolkit::resize, "width", "height"), py::arg("width"),
           py::arg("height"), "Resize the content (ValueError unless both are positive integers).")
      .def("move", pair_call(&Toolkit::move, "x", "y"), py::arg("x"), py::arg("y"),
           "Move the frame's top-left corner to (x, y).")
      .def("set_min_size", pair_call(&Toolkit::set_min_size, "width", "height"), py::arg("width"),
           py::arg("height"),
           "Never let the content be smaller (ValueError unless both are positive integers).")
      .def("minimize", window_call(&Toolkit::minimize), "Minimise the window.")
      .def("maximize", window_call(&Toolkit::maximize), "Maximise the window.")
      .def("restore", window_call(&Toolkit::restore),
           "Back to normal from minimised, maximised or full screen.")
      .def("set_fullscreen", window_call<bool>(&Toolkit::set_fullscreen), py::arg("on"),
           "Show the window full screen, or not.")
      .def("hide", window_call(&Toolkit::hide), "Hide the window.")
      .def("show", window_call(&Toolkit::show), "Show a hidden window.")
      .def("focus", window_call(&Toolkit::focus),
           "Raise the window and give it the keyboard focus (a hidden window stays hidden).")
      .def("set_on_top", window_call<bool>(&Toolkit::set_on_top), py::arg("on"),
           "Keep the window above other windows, or not.")
      .def(
          "on_resized",
          [](const Window& w, py::function callback) {
            auto call =
                gui_event_callback<int, int>(std::move(callback), "視窗大小改變事件處理失敗");
            ReleasedGil release;
            bound().on_resized(
                w.id, [call](shell::toolkit::Size size) { call(size.width, size.height); });
          },
          py::arg("callback"), "Call callback(width, height) when the size changed (GUI thread).")
      .def(
          "on_moved",
          [](const Window& w, py::function callback) {
            auto call = gui_event_callback<int, int>(std::move(callback), "視窗移動事件處理失敗");
            ReleasedGil release;
            bound().on_moved(
                w.id, [call](shell::toolkit::Position position) { call(position.x, position.y); });
          },
          py::arg("callback"), "Call callback(x, y) when the window moved (GUI thread).")
      .def(
          "on_state_changed",
          [](const Window& w, py::function callback) {
            auto call =
                gui_event_callback<std::string>(std::move(callback), "視窗狀態改變事件處理失敗");
            ReleasedGil release;
            bound().on_state_changed(w.id, [call](shell::toolkit::WindowState state) {
              call(shell::toolkit::state_name(state));
            });
          },
          py::arg("callback"), "Call callback(state) when the state changed (GUI thread).");
}

// Native dialogs: the Python arguments as the core's types. Shape errors are
// ValueErrors, as the core's own checks are (std::invalid_argument). GIL held.

std::optional<std::string> optional_path(const py::object& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  // Folders often come as pathlib paths.
  py::object text = py::module_::import("os").attr("fspath")(value);
  if (!py::isinstance<py::str>(text)) {
    throw py::value_error(std::string(what) + " must be a str path");
  }
  return text.cast<std::string>();
}

std::vector<shell::toolkit::FileFilter> file_filters(const py::object& filters) {
  const auto is_text = [](const py::handle& value) {
    return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value);
  };
  if (is_text(filters) || !py::isinstance<py::sequence>(filters)) {
    throw py::value_error("filters must be a sequence of (label, patterns) pairs");
  }
  std::vector<shell::toolkit::FileFilter> result;
  for (py::handle item : filters) {
    if (is_text(item) || !py::isinstance<py::sequence>(item) || py::len(item) != 2) {
      throw py::value_error("each filter must be a (label, patterns) pair");
    }
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    py::object label = pair[0];
    py::object patterns = pair[1];
    // A lone string is a sequence of one-letter patterns: surely a mistake.
    if (!py::isinstance<py::str>(label) || is_text(patterns) ||
        !py::isinstance<py::sequence>(patterns)) {
      throw py::value_error("each filter must be a (str label, sequence of str patterns) pair");
    }
    shell::toolkit::FileFilter filter{label.cast<std::string>(), {}};
    for (py::handle pattern : patterns) {
      if (!py::isinstance<py::str>(pattern))
        throw py::value_error("a filter pattern must be a str");
      filter.patterns.push_back(pattern.cast<std::string>());
    }
    result.push_back(std::move(filter));
  }
  return result;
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

// Menus and files dropped on a window.

// A callback of the bundle that runs where js_api methods run (menu items,
// notification clicks, second starts): whoever calls the returned function
// only hands it to a bridge worker, so that it may block; what it raises
// goes to the log under `what`.
std::function<void()> worker_callback(py::handle callback, const char* what) {
  PyHandle handle(py::reinterpret_borrow<py::object>(callback));
  return [handle, what] {
    bridge_workers().submit([handle, what] {
      with_gil([&] {
        try {
          handle.object()();
        } catch (py::error_already_set& error) {
          PythonError failure = to_python_error(error);
          shell::log::error(what, failure.details());
        }
      });
    });
  };
}

std::function<void()> menu_callback(py::handle callback) {
  return worker_callback(callback, "選單項目的處理失敗");
}

// A label the bundle gave: a str, else ValueError; the core checks the rest.
std::string menu_label(py::handle value) {
  if (!py::isinstance<py::str>(value)) throw py::value_error("a menu label must be a str");
  return value.cast<std::string>();
}

// A list of menu entries as the core's specs. `depth` bounds the recursion
// of a list that holds itself; the core's own bound is checked the same way.
std::vector<shell::toolkit::MenuEntrySpec> menu_entries(py::handle items, int depth) {
  using shell::toolkit::MenuEntrySpec;
  if (!py::isinstance<py::list>(items)) throw py::value_error("menu items must be a list");
  if (depth > shell::toolkit::MAX_MENU_DEPTH) {
    throw py::value_error("submenus nest too deeply");
  }
  std::vector<MenuEntrySpec> entries;
  for (py::handle item : items) {
    if (item.is_none()) {
      entries.emplace_back();
      continue;
    }
    if (!py::isinstance<py::tuple>(item)) {
      throw py::value_error("a menu item must be None or a tuple");
    }
    const auto tuple = py::reinterpret_borrow<py::tuple>(item);
    if (tuple.size() == 2 && py::isinstance<py::list>(tuple[1])) {
      entries.push_back(MenuEntrySpec{MenuEntrySpec::Kind::SUBMENU,
                                      menu_label(tuple[0]),
                                      {},
                                      std::nullopt,
                                      menu_entries(tuple[1], depth + 1)});
      continue;
    }
    if ((tuple.size() != 2 && tuple.size() != 3) || !PyCallable_Check(tuple[1].ptr())) {
      throw py::value_error(
          "a menu item must be (label, callback), (label, callback, shortcut) or "
          "(label, items)");
    }
    std::optional<std::string> shortcut;
    if (tuple.size() == 3) {
      if (!py::isinstance<py::str>(tuple[2])) throw py::value_error("a shortcut must be a str");
      shortcut = tuple[2].cast<std::string>();
    }
    entries.push_back(MenuEntrySpec{MenuEntrySpec::Kind::ACTION, menu_label(tuple[0]),
                                    menu_callback(tuple[1]), std::move(shortcut)});
  }
  return entries;
}

std::optional<shell::toolkit::MenuBarSpec> menu_bar(py::handle menu) {
  if (menu.is_none()) return std::nullopt;
  if (!py::isinstance<py::list>(menu)) throw py::value_error("a menu must be a list or None");
  shell::toolkit::MenuBarSpec bar;
  for (py::handle pair : menu) {
    if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2) {
      throw py::value_error("a menu must be a list of (label, items) pairs");
    }
    const auto tuple = py::reinterpret_borrow<py::tuple>(pair);
    bar.push_back({menu_label(tuple[0]), menu_entries(tuple[1], 2)});
  }
  return bar;
}

void bind_menus(py::module_& m) {
  auto window = py::reinterpret_borrow<py::class_<Window>>(m.attr("Window"));
  window
      .def(
          "set_menu",
          [](const Window& w, py::handle menu) {
            auto bar = menu_bar(menu);
            ReleasedGil release;
            try {
              bound().set_menu(w.id, bar);
            } catch (const std::invalid_argument& error) {
              // Raised as ValueError with the GIL held again.
              throw py::value_error(error.what());
            }
          },
          py::arg("menu"),
          "Put a menu bar on the window: a list of (label, items) pairs, items holding None "
          "(a separator), (label, callback), (label, callback, shortcut) or (label, items). "
          "None removes the bar. Callbacks run on a bridge thread.")
      .def(
          "on_files_dropped",
          [](const Window& w, py::function callback) {
            auto call = gui_event_callback<std::vector<std::string>>(std::move(callback),
                                                                     "拖放檔案事件處理失敗");
            ReleasedGil release;
            bound().on_files_dropped(w.id, std::move(call));
          },
          py::arg("callback"),
          "Call callback(paths) with the absolute paths of files dropped on the window "
          "(GUI thread).");
}

// The native dialogs of a window: they wait for the user without the GIL.
void bind_dialogs(py::class_<Window>& window) {
  window
      .def(
          "open_file_dialog",
          [](const Window& window, std::optional<std::string> title, py::object directory,
             bool multiple, py::object filters) {
            shell::toolkit::OpenFileDialog dialog{std::move(title),
                                                  optional_path(directory, "directory"), multiple,
                                                  file_filters(filters)};
            ReleasedGil release;
            return bound().open_file_dialog(window.id, dialog);
          },
          py::kw_only(), py::arg("title") = py::none(), py::arg("directory") = py::none(),
          py::arg("multiple") = false, py::arg("filters") = py::tuple(),
          "Ask for files to open; the chosen absolute paths, [] when cancelled.")
      .def(
          "save_file_dialog",
          [](const Window& window, std::optional<std::string> title, py::object directory,
             std::optional<std::string> file_name, py::object filters) {
            shell::toolkit::SaveFileDialog dialog{std::move(title),
                                                  optional_path(directory, "directory"),
                                                  std::move(file_name), file_filters(filters)};
            ReleasedGil release;
            return bound().save_file_dialog(window.id, dialog);
          },
          py::kw_only(), py::arg("title") = py::none(), py::arg("directory") = py::none(),
          py::arg("file_name") = py::none(), py::arg("filters") = py::tuple(),
          "Ask where to save; the absolute path, None when cancelled.")
      .def(
          "folder_dialog",
          [](const Window& window, std::optional<std::string> title, py::object directory) {
            shell::toolkit::FolderDialog dialog{std::move(title),
                                                optional_path(directory, "directory")};
            ReleasedGil release;
            return bound().folder_dialog(window.id, dialog);
          },
          py::kw_only(), py::arg("title") = py::none(), py::arg("directory") = py::none(),
          "Ask for a folder; its absolute path, None when cancelled.")
      .def(
          "message_dialog",
          [](const Window& window, const std::string& text, std::optional<std::string> title,
             const std::string& kind, const std::string& buttons) {
            shell::toolkit::MessageDialog dialog{text, std::move(title),
                                                 shell::toolkit::message_kind(kind),
                                                 shell::toolkit::message_buttons(buttons)};
            ReleasedGil release;
            return std::string(
                shell::toolkit::message_answer_name(bound().message_dialog(window.id, dialog)));
          },
          py::arg("text"), py::kw_only(), py::arg("title") = py::none(), py::arg("kind") = "info",
          py::arg("buttons") = "ok",
          "Show a message; the button pressed: 'ok', 'cancel', 'yes' or 'no'.");
}

// The Window class: its life, its content and its dialogs.
void bind_window(py::module_& m) {
  py::class_<Window> window(m, "Window");
  window
      .def(
          "destroy", [](const Window& window) { bound().destroy(window.id); },
          py::call_guard<ReleasedGil>(), "Close the window; its closed callbacks run.")
      .def(
          "on_closed",
          [](const Window& window, py::function callback) {
            auto wrapped = gui_callback<void>(std::move(callback), "視窗關閉事件處理失敗");
            ReleasedGil release;
            bound().on_closed(window.id, std::move(wrapped));
          },
          py::arg("callback"), "Call callback() once the window has closed (GUI thread).")
      .def(
          "on_loaded",
          [](const Window& window, py::function callback) {
            auto wrapped = gui_callback<void>(std::move(callback), "載入完成事件處理失敗");
            ReleasedGil release;
            bound().on_loaded(window.id, std::move(wrapped));
          },
          py::arg("callback"),
          "Call callback() each time the content has finished loading (GUI thread).")
      .def(
          "on_closing",
          [](const Window& window, py::function callback) {
            auto wrapped = gui_callback<bool>(std::move(callback), "視窗關閉前事件處理失敗");
            ReleasedGil release;
            bound().on_closing(window.id, std::move(wrapped));
          },
          py::arg("callback"),
          "Call callback() when the user asks to close the window; returning False keeps it open.")
      .def(
          "set_title",
          [](const Window& window, const std::string& title) {
            bound().set_title(window.id, title);
          },
          py::arg("title"), py::call_guard<ReleasedGil>(), "Change the window's title.")
      .def(
          "load_html",
          [](const Window& window, const std::string& html) { bound().load_html(window.id, html); },
          py::arg("html"), py::call_guard<ReleasedGil>(), "Show `html` in the window.")
      .def(
          "load_url",
          [](const Window& window, const std::string& url) { bound().load_url(window.id, url); },
          py::arg("url"), py::call_guard<ReleasedGil>(),
          "Show an app://bundle/ page in the window (ValueError for any other URL).")
      .def(
          "evaluate_js",
          [](const Window& window, const std::string& script) -> py::object {
            std::optional<std::string> json;
            {
              ReleasedGil release;
              json = bound().evaluate_js(window.id, script);
            }
            if (!json) return py::none();
            return py::module_::import("json").attr("loads")(*json);
          },
          py::arg("script"),
          "Run `script` in the page and return its value through JSON (None for undefined); "
          "raises JavascriptError when it throws.");
  bind_dialogs(window);
  window.def("__repr__", [](const Window& window) {
    return "<korvalin_toolkit.Window " + std::to_string(window.id) + ">";
  });
}

// create_window, whose defaults are those of WindowSpec.
void bind_create_window(py::module_& m) {
  const shell::toolkit::WindowSpec defaults;
  m.def(
      "create_window",
      [](std::string title, std::optional<std::string> html, int width, int height, bool resizable,
         std::string background_color, std::optional<std::string> url, py::object js_api,
         bool debug, py::object x, py::object y, py::object min_size, bool hidden, bool fullscreen,
         bool maximized, bool on_top) {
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
        if (!js_api.is_none()) spec.bridge = make_bridge(std::move(js_api));
        place_window(spec, x, y, min_size);
        spec.hidden = hidden;
        spec.fullscreen = fullscreen;
        spec.maximized = maximized;
        spec.on_top = on_top;
        ReleasedGil release;
        return Window{bound().create_window(spec)};
      },
      py::arg("title"), py::arg("html") = py::none(), py::arg("width") = defaults.width,
      py::arg("height") = defaults.height, py::arg("resizable") = defaults.resizable,
      py::arg("background_color") = defaults.background_color, py::kw_only(),
      py::arg("url") = py::none(), py::arg("js_api") = py::none(), py::arg("debug") = false,
      py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("min_size") = py::none(),
      py::arg("hidden") = false, py::arg("fullscreen") = false, py::arg("maximized") = false,
      py::arg("on_top") = false, "Create and show a window holding `html` or the page at `url`.");
}

// Events to the page, and pages of the user's own browser.
void bind_page_events(py::module_& m) {
  // Events from the program to the page.
  py::object window_class = m.attr("Window");
  window_class.attr("emit") = py::cpp_function(
      [](const Window& window, const py::object& name, const py::object& payload) {
        emit_event(window.id, name, payload);
      },
      py::name("emit"), py::is_method(window_class), py::arg("name"),
      py::arg("payload") = py::none(),
      "Send the event `name` (a non-empty str) with `payload` (anything json.dumps can write) "
      "to the page's korvalin.on(name, handler) handlers. Returns at once, from any thread; "
      "events arrive in the order they were emitted, once the page has loaded.");

  m.def(
      "open_external", [](const std::string& url) { shell::toolkit::open_external(url); },
      py::arg("url"), py::call_guard<ReleasedGil>(),
      "Open an http, https or mailto URL in the user's browser or mail program.");
}

// Notifications, the second start and the clipboard: the desktop around the
// windows.
void bind_desktop(py::module_& m) {
  // Desktop notifications.
  m.def(
      "notify",
      [](const std::string& title, const std::string& body, const py::object& on_click) {
        std::function<void()> clicked;
        if (!on_click.is_none()) {
          if (!PyCallable_Check(on_click.ptr())) throw py::type_error("on_click must be callable");
          // The click comes on the notification service's thread.
          clicked = worker_callback(on_click, "通知點擊的處理失敗");
        }
        ReleasedGil release;
        shell::toolkit::notify(title, body, std::move(clicked));
      },
      py::arg("title"), py::arg("body") = "", py::kw_only(), py::arg("on_click") = py::none(),
      "Show a desktop notification; on_click() runs on a worker thread when the user clicks it. "
      "Without a notification service it only logs. From any thread.");
  // The second start.
  m.def(
      "on_second_start",
      [](const py::object& callback) {
        if (!PyCallable_Check(callback.ptr())) throw py::type_error("callback must be callable");
        // The core calls it on the GUI thread.
        auto started = worker_callback(callback, "第二次啟動的處理失敗");
        ReleasedGil release;
        bound().on_second_start(std::move(started));
      },
      py::arg("callback"),
      "Call callback() on a worker thread each time the user starts the application again "
      "while it runs. Without any subscriber the most recently focused window comes to the "
      "front. From any thread.");
  // The clipboard: waits for the desktop without the GIL.
  m.def(
      "clipboard_text",
      []() -> std::optional<std::string> {
        ReleasedGil release;
        return bound().clipboard_text();
      },
      "The text on the desktop's clipboard; None when it holds no text, or once the toolkit's "
      "loop has ended. From any thread.");
  m.def(
      "set_clipboard_text",
      [](const std::string& text) {
        ReleasedGil release;
        try {
          bound().set_clipboard_text(text);
        } catch (const std::invalid_argument& error) {
          throw py::value_error(error.what());
        }
      },
      py::arg("text"),
      "Put `text` on the desktop's clipboard (ValueError when it holds a NUL character). "
      "From any thread; does nothing once the toolkit's loop has ended.");
}

}  // namespace
}  // namespace shell::runtime

PYBIND11_EMBEDDED_MODULE(korvalin_toolkit, m) {
  m.doc() = "Korvalin web-view window toolkit (bundle API of shell version 1)";

  py::register_exception<shell::toolkit::JavascriptError>(m, "JavascriptError");
  // The bridge ends among the interpreter's exit hooks: after the bundle's
  // non-daemon threads and its own hooks (registered later, run earlier),
  // before finalisation ends the daemon workers.
  py::module_::import("atexit").attr("register")(py::cpp_function(&shell::runtime::end_bridge));

  shell::runtime::bind_window(m);
  shell::runtime::bind_create_window(m);
  shell::runtime::bind_page_events(m);
  // Window placement, size and state.
  shell::runtime::bind_window_control(m);
  shell::runtime::bind_desktop(m);
  // Menus and files dropped on a window.
  shell::runtime::bind_menus(m);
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
