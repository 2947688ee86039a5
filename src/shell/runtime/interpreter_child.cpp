#include "shell/runtime/interpreter_child.h"

#include <algorithm>
#include <iostream>
#include <regex>
#include <system_error>

#include <pybind11/embed.h>

#include "shell/platform/platform.h"

namespace py = pybind11;

namespace shell::runtime {
namespace {

// The resource tracker's start command, as the runtime's multiprocessing
// writes it, with the tracker's pipe as the one argument. Matched as a whole:
// nothing may precede or follow it, white space included.
bool is_tracker_command(const std::string& program) {
  static const std::regex command(
      R"(from multiprocessing\.resource_tracker import main;main\([0-9]+\))");
  return std::regex_match(program, command);
}

bool is_child_flag(const std::string& arg) {
  return std::find(CHILD_FLAGS.begin(), CHILD_FLAGS.end(), arg) != CHILD_FLAGS.end();
}

// The exit status a SystemExit asks for, as the standalone interpreter reads
// it: no code is 0, an integer is itself, anything else is printed and gives 1.
// Nothing when `error` is another error. GIL held.
std::optional<int> system_exit_status(py::error_already_set& error) {
  if (!error.matches(PyExc_SystemExit)) return std::nullopt;
  py::object code = error.value().attr("code");
  if (code.is_none()) return 0;
  if (py::isinstance<py::int_>(code)) return code.cast<int>();
  std::cerr << py::str(code).cast<std::string>() << "\n";
  return 1;
}

// Runs `program` the way the interpreter runs a "-c" text: compiled as
// "<string>" and executed in a fresh module that is the main program. GIL held.
void run_as_main(const std::string& program) {
  py::module_ builtins = py::module_::import("builtins");
  py::object main = py::module_::import("types").attr("ModuleType")("__main__");
  main.attr("__builtins__") = builtins;
  py::module_::import("sys").attr("modules")["__main__"] = main;
  py::object code = builtins.attr("compile")(py::bytes(program), "<string>", "exec");
  builtins.attr("exec")(code, main.attr("__dict__"));
}

// Whether the parent process runs `executable`. The runtime starts its pool
// workers from the shell itself (or from one of its workers), and a worker
// takes its work, pickled and therefore code, from the pipe it is given: a
// worker start from any other process would let that process run code under
// the application's name, which is what interpreter-child mode prevents for
// "-c" programs.
bool started_by(const std::filesystem::path& executable) {
  return shell::platform::parent_runs(executable);
}

// Prints an error as the standalone interpreter would and returns it as a
// PythonError. GIL held.
PythonError report(py::error_already_set& error) {
  PythonError converted = to_python_error(error);
  std::cerr << converted.details() << "\n";
  return converted;
}

}  // namespace

bool run_interpreter_child(const std::vector<std::string>& argv, bool packaged,
                           const Execute& execute) {
  if (!packaged || argv.empty()) return false;
  const auto c = std::find(argv.begin() + 1, argv.end(), "-c");
  if (c == argv.end() || c + 1 == argv.end()) return false;
  if (!std::all_of(argv.begin() + 1, c, is_child_flag)) return false;
  const std::string& program = *(c + 1);
  if (!is_tracker_command(program)) return false;

  std::vector<std::string> child_argv{"-c"};
  child_argv.insert(child_argv.end(), c + 2, argv.end());
  execute(program, child_argv);
  return true;
}

Execute fresh_main_program(InterpreterOptions options) {
  return [options = std::move(options)](const std::string& program,
                                        const std::vector<std::string>& argv) {
    InterpreterOptions child = options;
    child.argv = argv;
    Interpreter interpreter(child);
    try {
      run_as_main(program);
    } catch (py::error_already_set& error) {
      if (system_exit_status(error) == 0) return;
      throw report(error);
    }
  };
}

bool is_pool_worker(const std::vector<std::string>& argv, bool packaged) {
  return packaged && argv.size() >= 2 && argv[1] == POOL_WORKER_FLAG;
}

int run_pool_worker(const std::vector<std::string>& argv, InterpreterOptions options) {
  options.argv = argv;
  Interpreter interpreter(options);
  try {
    // A worker that starts pools of its own starts them the same way.
    prepare_process_pools(true);
    // Reads name=value arguments, takes the work from the pipe and ends the
    // process with SystemExit carrying the worker's exit code.
    py::module_::import("multiprocessing.spawn").attr("freeze_support")();
    return 0;
  } catch (py::error_already_set& error) {
    if (auto status = system_exit_status(error)) return *status;
    report(error);
    return 1;
  }
}

void prepare_process_pools(bool packaged) {
  // multiprocessing builds a frozen application's worker command line as
  // `<executable> --multiprocessing-fork name=value...` instead of a "-c"
  // program; nothing else in the runtime or the guaranteed packages reads
  // sys.frozen on this platform.
  if (packaged) py::module_::import("sys").attr("frozen") = true;
}

std::optional<int> run_auxiliary_start(int argc, char** argv, const Layout& layout) {
  const std::vector<std::string> args(argv, argv + argc);
  InterpreterOptions options;
  options.executable = layout.executable;
  options.home = python_home(layout);
  if (run_interpreter_child(args, layout.packaged, fresh_main_program(options))) return 0;
  if (is_pool_worker(args, layout.packaged) && started_by(layout.executable)) {
    return run_pool_worker(args, options);
  }
  return std::nullopt;
}

}  // namespace shell::runtime
