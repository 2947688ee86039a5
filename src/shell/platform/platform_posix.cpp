// What Linux and macOS share: the home folder and the local time.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "shell/platform/platform.h"
#include "shell/platform/posix_home.h"

namespace shell::platform {

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      throw std::runtime_error("找不到使用者的資料夾");
    }
    home = entry->pw_dir;
  }
  return home;
}

std::tm local_time(std::time_t time) noexcept {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

}  // namespace shell::platform
