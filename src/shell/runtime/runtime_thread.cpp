#include "shell/runtime/runtime_thread.h"

#include <optional>
#include <stdexcept>

#include <pybind11/embed.h>

#include "shell/log/trace.h"
#include "shell/platform/platform.h"

namespace py = pybind11;

namespace shell::runtime {

RuntimeThread::RuntimeThread(InterpreterOptions options, std::function<void()> prepare)
    : _thread([this, options = std::move(options), prepare = std::move(prepare)]() mutable {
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
    std::unique_lock lock(_mutex);
    _error = error;
    _ready = true;
    _changed.notify_all();
    serve(lock);
  }
  // Take the GIL back on this thread, then finalise here, where Python's
  // main thread has been all along.
  released.reset();
  interpreter.reset();
}

// Runs queued tasks until finish() asks for the end and none is left.
void RuntimeThread::serve(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    _changed.wait(lock, [this] { return _finish || !_tasks.empty(); });
    if (_tasks.empty()) return;
    std::shared_ptr<Task> task = std::move(_tasks.front());
    _tasks.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      task->body();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    task->error = error;
    task->done = true;
    _changed.notify_all();
  }
}

void RuntimeThread::wait_ready() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [this] { return _ready; });
  if (_error) std::rethrow_exception(_error);
}

void RuntimeThread::call(std::function<void()> task) {
  auto queued = std::make_shared<Task>();
  queued->body = std::move(task);
  std::unique_lock lock(_mutex);
  if (_finish) throw std::logic_error("the bundle runtime has already finished");
  _tasks.push_back(queued);
  _changed.notify_all();
  _changed.wait(lock, [&] { return queued->done; });
  if (queued->error) std::rethrow_exception(queued->error);
}

void RuntimeThread::finish() {
  {
    std::lock_guard lock(_mutex);
    _finish = true;
    _changed.notify_all();
  }
  if (_thread.joinable()) _thread.join();
}

RuntimeThread::~RuntimeThread() { finish(); }

}  // namespace shell::runtime
