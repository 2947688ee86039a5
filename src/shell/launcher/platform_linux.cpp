#include "shell/launcher/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace launcher {

std::filesystem::path data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "Korvalin";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // No HOME (started by a service manager): fall back to the account's entry.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      throw std::runtime_error("找不到使用者的資料夾");
    }
    home = entry->pw_dir;
  }
  return std::filesystem::path(home) / ".local" / "share" / "Korvalin";
}

// The update service knows two platforms; every non-Windows build reports "mac".
std::string os_name() { return "mac"; }

}  // namespace launcher
