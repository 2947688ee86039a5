// The launch sequence: start the newest launchable bundle, fall back to older
// ones when a start fails, honour the server's target version and the user's
// cancellation. Runs on the start-up worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "shell/bundles/store.h"
#include "shell/sequence/launcher_info.h"

namespace shell::sequence {

// A failed launch sequence; the message is shown to the user.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a bundle's launch() returned: an action for after the GUI loop, or an
// empty function when it returned nothing. Destroying or calling it is safe
// from the thread that owns it; Python-backed actions take the interpreter
// lock themselves.
using ShutdownAction = std::function<void()>;

// Loads the bundle in `folder` and calls its launch(toolkit, info). Errors
// from loading or from launch() pass to the caller.
using StartFunction =
    std::function<ShutdownAction(const std::string& version, const std::filesystem::path& folder,
                                 const std::shared_ptr<LauncherInfo>& info)>;

// Tries the candidates of `store` newest first, capped at `target` (unless
// that leaves none). A start that throws is logged and marked bad; after the
// first success the bundles folder is cleaned up and (version, shutdown) is
// returned. Throws LaunchError "使用者在啟動畫面關閉了 App" once `cancelled`
// answers true before an attempt, and "所有內容包都無法啟動" when every
// candidate failed. Store errors pass through. Each attempt's LauncherInfo
// offers `services`.
std::pair<std::string, ShutdownAction> run_bundles(
    const shell::bundles::Store& store, const shell::bundles::Bundle& builtin,
    const StartFunction& start, const std::optional<std::string>& shell_update_url,
    const std::optional<std::string>& target = std::nullopt,
    const std::function<bool()>& cancelled = [] { return false; },
    const std::shared_ptr<const ShellServices>& services = nullptr);

}  // namespace shell::sequence
