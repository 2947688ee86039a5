#include "shell/sequence/launcher_info.h"

#include <utility>

#include "shell/shell.h"

namespace shell::sequence {

LauncherInfo::LauncherInfo(shell::bundles::Store store, std::string bundle_version,
                           std::optional<std::string> shell_update_url,
                           std::shared_ptr<const ShellServices> services)
    : shell_version(shell::SHELL_VERSION),
      shell_update_url(std::move(shell_update_url)),
      bundle_version(std::move(bundle_version)),
      _store(std::move(store)),
      _services(std::move(services)) {}

void LauncherInfo::mark_good() {
  // exchange() lets exactly one caller through, whichever thread it is on,
  // and claims the report before writing so a failed write is not retried.
  if (_reported.exchange(true)) return;
  _store.mark_good(bundle_version);
}

std::shared_ptr<shell::update::Update> LauncherInfo::check_for_update(
    shell::update::UpdateListener listener) const {
  if (!_services || !_services->check_for_update) throw NotOffered("這個啟動器不提供背景更新");
  return _services->check_for_update(bundle_version, std::move(listener));
}

void LauncherInfo::restart() const {
  if (!_services || !_services->restart) throw NotOffered("這個啟動器不提供重新啟動");
  _services->restart();
}

}  // namespace shell::sequence
