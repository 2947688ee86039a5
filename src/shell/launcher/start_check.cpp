#include "shell/launcher/start_check.h"

#include <exception>

#include "shell/log/trace.h"

namespace shell::launcher {

StartCheck::StartCheck(update::CheckSetup setup, SplashProgress& progress)
    : _setup(std::move(setup)),
      _outcome(_promise.get_future().share()),
      _thread(
          [this, &progress] {
            try {
              shell::log::trace("check");
              update::CheckOutcome outcome =
                  update::check_newest(_setup, update::UPDATE_TOTAL_TIMEOUT, progress.observer());
              shell::log::trace("check-done");
              _promise.set_value(std::move(outcome));
            } catch (...) {
              _promise.set_exception(std::current_exception());
            }
          },
          "check") {}

update::CheckOutcome StartCheck::outcome() const { return _outcome.get(); }

bool StartCheck::join_within(std::chrono::steady_clock::duration limit) {
  return _thread.join_within(limit);
}

}  // namespace shell::launcher
