#include "shell/launch/launcher_info.h"

#include <utility>

#include "shell/shell.h"

namespace shell::launch {

LauncherInfo::LauncherInfo(shell::bundles::Store store, std::string bundle_version,
                           std::optional<std::string> shell_update_url)
    : shell_version(shell::SHELL_VERSION),
      shell_update_url(std::move(shell_update_url)),
      bundle_version(std::move(bundle_version)),
      _store(std::move(store)) {}

void LauncherInfo::mark_good() {
  // exchange() lets exactly one caller through, whichever thread it is on,
  // and claims the report before writing so a failed write is not retried.
  if (_reported.exchange(true)) return;
  _store.mark_good(bundle_version);
}

}  // namespace shell::launch
