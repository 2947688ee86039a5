#include "shell/launcher/platform.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <stdexcept>

namespace launcher {

// The local (not roaming) application-data folder: bundles are large and
// belong to this machine.
std::filesystem::path data_folder() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw))) {
    CoTaskMemFree(raw);
    throw std::runtime_error("找不到使用者的資料夾");
  }
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, &CoTaskMemFree);
  return std::filesystem::path(path.get()) / L"Korvalin";
}

std::string os_name() { return "win"; }

}  // namespace launcher
