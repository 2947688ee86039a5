#include "shell/runtime/runtime_thread.h"

#include <optional>

#include <pybind11/embed.h>

#include "shell/log/trace.h"
#include "shell/platform/platform.h"

namespace py = pybind11;

namespace runtime {

RuntimeThread::RuntimeThread(InterpreterOptions options, std::function<void()> prepare)
    : thread_([this, options = std::move(options), prepare = std::move(prepare)]() mutable {
        main(std::move(options), std::move(prepare));
      }) {}

void RuntimeThread::main(InterpreterOptions options, std::function<void()> prepare) {
  shell::platform::set_thread_name("runtime");
  std::optional<Interpreter> interpreter;
  std::optional<py::gil_scoped_release> released;
  std::exception_ptr error;
  try {
    shell::log::trace("interpreter");
    interpreter.emplace(options);
    try {
      if (prepare) prepare();
    } catch (...) {
      error = std::current_exception();
    }
    shell::log::trace("interpreter-ready");
    // Other threads may enter Python from now on, even after a failed
    // preparation: they must never wait for a GIL that nobody gives up.
    released.emplace();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::unique_lock lock(mutex_);
    error_ = error;
    ready_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finish_; });
  }
  // Take the GIL back on this thread, then finalise here, where Python's
  // main thread has been all along.
  released.reset();
  interpreter.reset();
}

void RuntimeThread::wait_ready() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (error_) std::rethrow_exception(error_);
}

RuntimeThread::~RuntimeThread() {
  {
    std::lock_guard lock(mutex_);
    finish_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace runtime
