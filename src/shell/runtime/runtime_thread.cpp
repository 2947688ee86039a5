#include "shell/runtime/runtime_thread.h"

#include <optional>
#include <stdexcept>

#include <pybind11/embed.h>

#include "shell/log/trace.h"
#include "shell/platform/platform.h"

namespace py = pybind11;

namespace shell::runtime {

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
    changed_.wait(lock, [this] { return finish_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::shared_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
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
    changed_.notify_all();
  }
}

void RuntimeThread::wait_ready() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (error_) std::rethrow_exception(error_);
}

void RuntimeThread::call(std::function<void()> task) {
  auto queued = std::make_shared<Task>();
  queued->body = std::move(task);
  std::unique_lock lock(mutex_);
  if (finish_) throw std::logic_error("the bundle runtime has already finished");
  tasks_.push_back(queued);
  changed_.notify_all();
  changed_.wait(lock, [&] { return queued->done; });
  if (queued->error) std::rethrow_exception(queued->error);
}

void RuntimeThread::finish() {
  {
    std::lock_guard lock(mutex_);
    finish_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

RuntimeThread::~RuntimeThread() { finish(); }

}  // namespace shell::runtime
