// A named thread that can be waited for with a time limit, and abandoned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace shell::launcher {

// Runs `work` on a thread of its own named `name`. The process must not stay
// alive, invisible and holding the lock, after the user has closed every
// window: whoever ends the start waits for the thread a limited time and
// then leaves it to the process's end. An error `work` throws is logged
// ("無法啟動").
class WaitableThread {
 public:
  WaitableThread(std::function<void()> work, const char* name);
  WaitableThread(const WaitableThread&) = delete;
  WaitableThread& operator=(const WaitableThread&) = delete;
  // A thread still running here is abandoned: the process is about to end.
  ~WaitableThread();

  // Waits at most `limit` for the work to end; true when it has, and the
  // thread is then joined.
  bool join_within(std::chrono::steady_clock::duration limit);

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  // Last: it starts once everything it uses is in place.
  std::thread _thread;
};

}  // namespace shell::launcher
