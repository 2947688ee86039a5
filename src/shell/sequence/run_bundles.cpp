#include "shell/sequence/run_bundles.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "shell/log/log.h"
#include "shell/shell.h"
#include "shell/versions/versions.h"

namespace shell::sequence {
namespace {

using shell::bundles::Bundle;

// The candidates no newer than the server's target. The target can withdraw
// a release by naming an older one; when nothing is that old, the full list
// is used rather than starting nothing.
std::vector<Bundle> capped(std::vector<Bundle> list, const std::optional<std::string>& target) {
  if (!target || target->empty()) return list;
  const auto ceiling = shell::versions::key(*target);
  std::vector<Bundle> allowed;
  std::copy_if(list.begin(), list.end(), std::back_inserter(allowed),
               [&](const Bundle& b) { return shell::versions::key(b.version) <= ceiling; });
  return allowed.empty() ? list : allowed;
}

}  // namespace

std::pair<std::string, ShutdownAction> run_bundles(
    const shell::bundles::Store& store, const Bundle& builtin, const StartFunction& start,
    const std::optional<std::string>& shell_update_url, const std::optional<std::string>& target,
    const std::function<bool()>& cancelled, const std::shared_ptr<const ShellServices>& services) {
  for (const auto& [version, folder] : capped(store.candidates(builtin), target)) {
    if (cancelled()) throw LaunchError("使用者在啟動畫面關閉了 App");

    auto info = std::make_shared<LauncherInfo>(store, version, shell_update_url, services);
    store.begin(version);
    ShutdownAction shutdown;
    try {
      shutdown = start(version, folder, info);
    } catch (...) {
      // Whatever the bundle raised: log it, never try this version again
      // (the store ignores this for the built-in one), and fall back.
      shell::log::error("內容包 " + version + " 啟動失敗",
                        shell::log::describe(std::current_exception()));
      store.mark_bad(version);
      continue;
    }

    std::set<std::string> keep = {version, builtin.version};
    if (const auto good = store.state().good; good && !good->empty()) keep.insert(*good);
    store.cleanup(keep);
    shell::log::info("內容包 " + version + " 已啟動（外殼 " + std::to_string(shell::SHELL_VERSION) +
                     "）");
    return {version, std::move(shutdown)};
  }
  throw LaunchError("所有內容包都無法啟動");
}

}  // namespace shell::sequence
