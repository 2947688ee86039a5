// The bundle runtime: CPython embedded in the shell's own process.
//
// The interpreter runs in an isolated configuration: the shell has no
// environment variables of its own, so PYTHON* variables and the user's
// site-packages are ignored. sys.executable is the shell's executable.
//
// Threads: the Interpreter is created and destroyed on the runtime thread
// (runtime_thread.h), which holds the interpreter lock (GIL) in between unless
// it releases it (it does so while it waits for the end of the GUI loop). Any
// thread that enters Python takes the GIL.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "shell/log/log.h"

namespace shell::runtime {

struct InterpreterOptions {
  std::filesystem::path executable;           // becomes sys.executable
  std::optional<std::filesystem::path> home;  // a packaged shell's own standard library
  std::vector<std::string> argv;              // becomes sys.argv
};

// Owns the embedded interpreter; at most one per process.
class Interpreter {
 public:
  explicit Interpreter(const InterpreterOptions& options);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;
};

// A Python exception carried into C++: what() is the Python error's message
// (str of the exception), details() its formatted traceback.
class PythonError : public std::runtime_error, public shell::log::Detailed {
 public:
  PythonError(const std::string& message, std::string traceback)
      : std::runtime_error(message), _traceback(std::move(traceback)) {}
  std::string details() const override { return _traceback; }

 private:
  std::string _traceback;
};

// Lets go of the GIL around a blocking call from bundle code into the shell
// (a pybind11 call guard) and takes it back afterwards. When the interpreter
// has begun to finalise by then, Python ends the calling thread by unwinding
// its stack; unwinding out of this destructor would end the whole process in
// std::terminate, so the thread is parked for good instead: it never runs
// again, as Python's own daemon threads do not, and the process exits
// without it. Thread: a thread of the interpreter that holds the GIL.
class ReleasedGil {
 public:
  ReleasedGil();
  ~ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* _state;
};

// Takes the GIL on this thread, runs `body`, and lets the GIL go. For a
// thread that runs bundle code while the interpreter may be finalising (a
// bridge worker): when finalisation ends the thread on the way in or inside
// `body`, the thread parks for good, as in ReleasedGil, instead of unwinding
// into the release of a thread state that Python has already freed, which
// ends the whole process with a fatal Python error. Other exceptions from
// `body` pass. Thread: any thread of the interpreter, GIL not held.
void with_gil(const std::function<void()>& body);

// Converts the Python error being handled into a PythonError. GIL held.
PythonError to_python_error(pybind11::error_already_set& error);

// A Python callable kept by C++ code that may outlive any GIL scope: copies,
// calls and the final release each take the GIL themselves. A release on a
// thread that the finalising interpreter ends parks that thread (see
// ReleasedGil); after finalisation the reference is abandoned.
class PyHandle {
 public:
  explicit PyHandle(pybind11::object object);  // GIL held
  // Calls the object without arguments; a Python error becomes PythonError.
  void call() const;
  // The object itself; GIL held.
  const pybind11::object& object() const { return *_object; }

 private:
  std::shared_ptr<pybind11::object> _object;
};

}  // namespace shell::runtime
