#include "shell/launcher/startup_record.h"

namespace shell::launcher {

bool StartupRecord::cancelled() const {
  std::lock_guard lock(_mutex);
  return _cancelled;
}

bool StartupRecord::started() const {
  std::lock_guard lock(_mutex);
  return _shutdown.has_value();
}

void StartupRecord::set_shutdown(sequence::ShutdownAction action) {
  std::lock_guard lock(_mutex);
  _shutdown = std::move(action);
}

std::optional<sequence::ShutdownAction> StartupRecord::shutdown() const {
  std::lock_guard lock(_mutex);
  return _shutdown;
}

void StartupRecord::on_splash_closed() {
  std::lock_guard lock(_mutex);
  if (!_shutdown) _cancelled = true;
}

}  // namespace shell::launcher
