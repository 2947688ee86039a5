#include "shell/runtime/interpreter.h"

#include <chrono>
#include <thread>

#include <pybind11/embed.h>

#include "shell/platform/platform.h"

namespace py = pybind11;

namespace shell::runtime {
namespace {

// Where a thread that the finalising interpreter ends stays until the
// process exits. It runs inside the handler of Python's thread-ending unwind,
// so that unwind never resumes into a frame that may not throw.
[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void check(PyStatus status, PyConfig& config) {
  if (PyStatus_Exception(status)) {
    std::string message = status.err_msg ? status.err_msg : "cannot start the bundle runtime";
    PyConfig_Clear(&config);
    throw std::runtime_error(message);
  }
}

}  // namespace

Interpreter::Interpreter(const InterpreterOptions& options) {
  // UTF-8 for file names and text files whatever the locale says: folder
  // names may be Chinese, and the locale may be unset (C), or still unset
  // when GTK sets it on another thread while the runtime starts.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  const PyStatus pre = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(pre)) {
    throw std::runtime_error(pre.err_msg ? pre.err_msg : "cannot start the bundle runtime");
  }
  PyConfig config;
  // Isolated: no PYTHON* variables, no user site-packages, no current folder
  // on the path. Signal handlers stay the process defaults (Ctrl+C ends a
  // development run instead of raising inside bundle code).
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 1;
  check(PyConfig_SetBytesString(&config, &config.executable, options.executable.c_str()), config);
  check(PyConfig_SetBytesString(&config, &config.program_name, options.executable.c_str()), config);
  if (options.home) {
    check(PyConfig_SetBytesString(&config, &config.home, options.home->c_str()), config);
  }
  std::vector<const char*> argv;
  for (const auto& arg : options.argv) argv.push_back(arg.c_str());
  if (argv.empty()) argv.push_back(options.executable.c_str());
  // pybind11 takes ownership of the config (it clears it) and sets sys.argv.
  py::initialize_interpreter(&config, static_cast<int>(argv.size()), argv.data(),
                             /*add_program_dir_to_path=*/false);
}

Interpreter::~Interpreter() {
  // Waits for the bundle's non-daemon threads and runs its exit hooks, as a
  // standalone interpreter would at exit.
  if (Py_IsInitialized()) py::finalize_interpreter();
}

ReleasedGil::ReleasedGil() : _state(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
  platform::run_catching_thread_exit([this] { PyEval_RestoreThread(_state); }, park);
}

void with_gil(const std::function<void()>& body) {
  platform::run_catching_thread_exit(
      [&] {
        py::gil_scoped_acquire gil;
        // Caught here, before the acquire's end would release the GIL of a
        // thread state that finalisation has freed.
        platform::run_catching_thread_exit(body, park);
      },
      park);
}

PythonError to_python_error(py::error_already_set& error) {
  std::string message;
  std::string traceback;
  try {
    message = py::str(error.value());
    py::object format = py::module_::import("traceback").attr("format_exception");
    py::list lines = format(error.type(), error.value(), error.trace());
    for (auto line : lines) traceback += line.cast<std::string>();
  } catch (...) {
    // Formatting itself failed (for example a broken __str__): keep what pybind11 has.
    if (message.empty()) message = error.what();
    if (traceback.empty()) traceback = error.what();
  }
  while (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
  return PythonError(message, traceback);
}

PyHandle::PyHandle(py::object object)
    : _object(new py::object(std::move(object)), [](py::object* p) {
        // The last owner may be any thread; dropping a reference needs the GIL.
        // After the interpreter has gone, the reference is simply abandoned.
        if (Py_IsInitialized()) {
          platform::run_catching_thread_exit(
              [p] {
                py::gil_scoped_acquire gil;
                delete p;
              },
              park);
        } else {
          p->release();
          delete p;
        }
      }) {}

void PyHandle::call() const {
  py::gil_scoped_acquire gil;
  try {
    (*_object)();
  } catch (py::error_already_set& error) {
    throw to_python_error(error);
  }
}

}  // namespace shell::runtime
