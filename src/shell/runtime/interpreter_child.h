// Starts of the packaged shell that the bundle runtime itself makes.
//
// When bundle code uses process pools, the runtime runs its executable again,
// and in the packaged shell that executable is the shell. Two kinds of start
// arrive that way:
//   - the resource tracker, started with interpreter flags, "-c" and a
//     one-line program (interpreter-child mode). The shell runs exactly that
//     program and nothing else: an executable that ran any "-c" text it is
//     handed would run anyone's code under the application's permissions;
//   - process-pool workers, started as `korvalin --multiprocessing-fork
//     name=value...` because the packaged runtime calls itself frozen; those
//     are handed to the runtime's worker support.
// Everything else is an ordinary application start. Both checks happen before
// the data folder, the log or the lock are touched, and ordinary starts pass
// them without starting the interpreter.
//
// Threads: main thread, before any other thread exists, except
// prepare_process_pools (the thread that holds the GIL).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/loader.h"

namespace shell::runtime {

// The interpreter flags that may stand before "-c" in a child start.
inline constexpr std::array<std::string_view, 11> CHILD_FLAGS = {
    "-B", "-E", "-I", "-O", "-S", "-b", "-q", "-s", "-u", "-OO", "-bb"};

// The flag with which a process-pool worker start begins.
inline constexpr std::string_view POOL_WORKER_FLAG = "--multiprocessing-fork";

// Runs `program` as the main program of a runtime whose sys.argv is `argv`.
using Execute =
    std::function<void(const std::string& program, const std::vector<std::string>& argv)>;

// Interpreter-child mode. `argv` is the process's whole argument vector,
// program name first; `packaged` is false in a development run, which never
// serves as a bare interpreter. Answers true after `execute` has run the
// resource tracker's start command (the caller then ends with status 0), false
// when an ordinary start must follow: no "-c", nothing after it, a flag
// outside CHILD_FLAGS before it, or any other program text. `execute`
// receives the program text and the runtime's argument vector: "-c" followed
// by the arguments after the program text. Errors of `execute` pass through.
bool run_interpreter_child(const std::vector<std::string>& argv, bool packaged,
                           const Execute& execute);

// The execute of a real child: starts the bundle runtime with `options` (its
// argv replaced by the one given) and runs the program compiled under the
// source name "<string>" in a fresh `__main__` module. The runtime ends when
// the program returns. A program that ends with SystemExit(0 or None) counts
// as returning; any other error is printed to standard error and thrown as
// PythonError.
Execute fresh_main_program(InterpreterOptions options);

// Whether `argv` is a process-pool worker start (packaged shell only). No
// Python involved.
bool is_pool_worker(const std::vector<std::string>& argv, bool packaged);

// Hands a process-pool worker start to the runtime's worker support, which
// reads the work from the pipe named in `argv` and runs it. Returns the
// worker's exit status.
int run_pool_worker(const std::vector<std::string>& argv, InterpreterOptions options);

// Makes the runtime start process-pool workers as pool-worker starts of the
// shell's executable (it calls itself frozen), so that they never come back
// as "-c" programs, which interpreter-child mode refuses. Packaged shell only;
// a development run is left as it is. Any thread, GIL held, before bundle
// code runs.
void prepare_process_pools(bool packaged);

// main's first step: runs the process as interpreter child or as pool worker
// when it was started as one, and then gives its exit status; nothing for an
// ordinary start. A pool-worker start counts only when the parent process
// runs this same executable: the worker's work arrives as pickled code.
std::optional<int> run_auxiliary_start(int argc, char** argv, const Layout& layout);

}  // namespace shell::runtime
