// The start's update check, run on a thread of its own from before the GUI
// comes up, so that the interpreter, the GUI and the check overlap.
#pragma once

#include <chrono>
#include <future>

#include "shell/launcher/splash_progress.h"
#include "shell/launcher/waitable_thread.h"
#include "shell/update/update.h"

namespace shell::launcher {

// Begins check_newest() of `setup` at once on the thread "check", telling
// `progress` (which must outlive it). Any thread.
class StartCheck {
 public:
  StartCheck(update::CheckSetup setup, SplashProgress& progress);

  // Waits for the check and returns its outcome, or rethrows the error it
  // ended in. Any number of times.
  update::CheckOutcome outcome() const;
  // Waits at most `limit` for the check's thread to end; true when it has.
  bool join_within(std::chrono::steady_clock::duration limit);

 private:
  const update::CheckSetup _setup;
  std::promise<update::CheckOutcome> _promise;
  std::shared_future<update::CheckOutcome> _outcome;
  // Last: it starts once everything it uses is in place.
  WaitableThread _thread;
};

}  // namespace shell::launcher
