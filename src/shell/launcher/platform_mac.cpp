/*
 * Builds the data folder's path from the user's home directory and names the system for the update
 * server.
 */
#include "shell/launcher/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace launcher {

std::filesystem::path data_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // An unset or empty HOME falls back to the home directory in the account's entry.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      throw std::runtime_error("找不到使用者的資料夾");
    }
    home = entry->pw_dir;
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / "Korvalin";
}

std::string os_name() { return "mac"; }

}  // namespace launcher
