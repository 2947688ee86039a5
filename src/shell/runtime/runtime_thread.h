// The bundle runtime on a thread of its own, named "runtime".
//
// The interpreter starts there while the main thread brings up the GUI, so
// neither waits for the other, and it is finalised there after the GUI loop:
// Python's main thread lives from the first moment to the last, and at the
// end the bundle's non-daemon threads are joined and its exit hooks run, as
// in a standalone interpreter. Other threads enter Python by taking the GIL.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/runtime/interpreter.h"

namespace runtime {

class RuntimeThread {
 public:
  // Starts the thread: it creates the interpreter with `options`, runs
  // `prepare` with the GIL held, then releases the GIL and waits. Main thread.
  RuntimeThread(InterpreterOptions options, std::function<void()> prepare);

  // Blocks until the interpreter is ready; rethrows what went wrong while it
  // started. Any thread.
  void wait_ready();

  // Finalises the interpreter on its own thread and joins it. Main thread,
  // without the GIL, after every other user of Python has let go of it.
  ~RuntimeThread();

  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

 private:
  void main(InterpreterOptions options, std::function<void()> prepare);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool finish_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace runtime
