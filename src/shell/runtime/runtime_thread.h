// The bundle runtime on a thread of its own, named "runtime".
//
// The interpreter starts there while the main thread brings up the GUI, so
// neither waits for the other, and it is finalised there after the GUI loop:
// Python's main thread lives from the first moment to the last, and at the
// end the bundle's non-daemon threads are joined and its exit hooks run, as
// in a standalone interpreter. Bundle code is started on that thread too
// (call()), so that the threads a bundle starts are ordinary non-daemon
// threads: a thread started from any other thread would inherit the daemon
// flag of the foreign thread's stand-in, and its work would be cut off at
// exit. Other threads enter Python by taking the GIL.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/runtime/interpreter.h"

namespace shell::runtime {

class RuntimeThread {
 public:
  // Starts the thread: it creates the interpreter with `options`, runs
  // `prepare` with the GIL held, then releases the GIL and waits for work.
  // Main thread.
  RuntimeThread(InterpreterOptions options, std::function<void()> prepare);

  // Blocks until the interpreter is ready; rethrows what went wrong while it
  // started. Any thread.
  void wait_ready();

  // Runs `task` on the runtime thread (without the GIL: the task takes it)
  // and waits for it; rethrows what it threw. Throws std::logic_error after
  // finish(). Any thread but the runtime thread itself.
  void call(std::function<void()> task);

  // Finalises the interpreter on its own thread and joins it: the bundle's
  // non-daemon threads finish and its exit hooks run before this returns.
  // Whatever they may reach (the toolkit, LauncherInfo) must still be alive.
  // Only the first call does anything. Main thread, without the GIL, after
  // every other user of Python has let go of it.
  void finish();

  // finish().
  ~RuntimeThread();

  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

 private:
  struct Task {
    std::function<void()> body;
    bool done = false;
    std::exception_ptr error;
  };

  void main(InterpreterOptions options, std::function<void()> prepare);
  void serve(std::unique_lock<std::mutex>& lock);

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ready = false;
  bool _finish = false;
  std::deque<std::shared_ptr<Task>> _tasks;
  std::exception_ptr _error;
  std::thread _thread;
};

}  // namespace shell::runtime
