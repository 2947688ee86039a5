// What the shell hands a bundle's launch(): its own version, where a newer
// shell can be had, the version being started, and mark_good(). One per
// launch attempt; the bundle may keep it as long as it likes.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "shell/bundles/store.h"

namespace shell::launch {

class LauncherInfo {
 public:
  LauncherInfo(shell::bundles::Store store, std::string bundle_version,
               std::optional<std::string> shell_update_url);

  const int shell_version;
  const std::optional<std::string> shell_update_url;
  const std::string bundle_version;

  // Confirms that the bundle works. Only the first call has an effect: it
  // records bundle_version as good in the store. The flag is set before the
  // store is written, so a failing write reaches the caller once and is not
  // retried. Any thread.
  void mark_good();

 private:
  shell::bundles::Store _store;
  std::atomic<bool> _reported{false};
};

}  // namespace shell::launch
