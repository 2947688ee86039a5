// The only data the shell shares between the start-up threads: whether the
// user closed the splash before a bundle started, and the started bundle's
// shutdown action.
#pragma once

#include <mutex>
#include <optional>

#include "shell/sequence/run_bundles.h"

namespace shell::launcher {

// Guarded by one mutex; any thread.
class StartupRecord {
 public:
  bool cancelled() const;
  // A bundle counts as started once its shutdown action is recorded, even an
  // empty one.
  bool started() const;
  void set_shutdown(sequence::ShutdownAction action);
  // The recorded action, or nothing when no bundle started.
  std::optional<sequence::ShutdownAction> shutdown() const;
  // The splash's closed handler: cancels unless a bundle has started.
  void on_splash_closed();

 private:
  mutable std::mutex _mutex;
  bool _cancelled = false;
  std::optional<sequence::ShutdownAction> _shutdown;
};

}  // namespace shell::launcher
