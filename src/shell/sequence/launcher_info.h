// What the shell hands a bundle's launch(): its own version, where a newer
// shell can be had, the version being started, and mark_good(). One per
// launch attempt; the bundle may keep it as long as it likes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/bundles/store.h"
#include "shell/update/background.h"

namespace shell::sequence {

// What the running shell offers a bundle beyond facts, set by the shell's
// start-up. Either member may be empty (tests, tools that start bundles).
struct ShellServices {
  // This process's background update for the bundle version `running`: the
  // one under way, or a new one (Updater::check_for_update).
  std::function<std::shared_ptr<shell::update::Update>(const std::string& running,
                                                       shell::update::UpdateListener listener)>
      check_for_update;
  // Closes every window, lets the process end as on any exit, and starts a
  // new shell process once the lock is free. Returns at once.
  std::function<void()> restart;
};

// A service this shell does not offer.
class NotOffered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LauncherInfo {
 public:
  LauncherInfo(shell::bundles::Store store, std::string bundle_version,
               std::optional<std::string> shell_update_url,
               std::shared_ptr<const ShellServices> services = nullptr);

  const int shell_version;
  const std::optional<std::string> shell_update_url;
  const std::string bundle_version;

  // Confirms that the bundle works. Only the first call has an effect: it
  // records bundle_version as good in the store. The flag is set before the
  // store is written, so a failing write reaches the caller once and is not
  // retried. Any thread.
  void mark_good();

  // This process's background update: the one under way (with `listener`
  // added) or a new one. Throws NotOffered without the service. Any thread.
  std::shared_ptr<shell::update::Update> check_for_update(
      shell::update::UpdateListener listener = {}) const;

  // Ends this process and starts the shell anew (ShellServices::restart).
  // Throws NotOffered without the service. Any thread.
  void restart() const;

 private:
  shell::bundles::Store _store;
  const std::shared_ptr<const ShellServices> _services;
  std::atomic<bool> _reported{false};
};

}  // namespace shell::sequence
