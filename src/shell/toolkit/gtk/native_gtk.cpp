// Linux's native toolkit is the GTK/WebKitGTK backend.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/platform/platform.h"
#include "shell/application.h"
#include "shell/toolkit/gtk/gtk_compat.h"
#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

namespace {

// The icon sizes the package carries in its icons folder, as in the hicolor
// theme's layout, for windows of a package folder that no menu knows.
// Up to 256 pixels: each size goes into every window's icon property, and a
// larger one only costs memory in the window system.
constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

std::vector<std::string> packaged_icons() {
  std::vector<std::string> files;
  std::filesystem::path folder;
  try {
    folder = shell::platform::executable_path().parent_path() / shell::layout::ICONS / "hicolor";
  } catch (const std::system_error&) {
    return files;  // no fallback: the windows then have the toolkit's default icon
  }
  for (int size : ICON_SIZES) {
    const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
    files.push_back(
        (folder / dimensions / "apps" / (std::string(APPLICATION_ID) + ".png")).string());
  }
  return files;
}

std::unique_ptr<Toolkit> make_branded(const std::optional<WebStorage>& storage) {
  // A desktop groups windows under the menu entry whose id matches their
  // class (X11) or application id (Wayland): both become the entry's id.
  gtk_compat::set_program_name(APPLICATION_ID);
  auto toolkit = storage ? make_gtk_toolkit(*storage) : make_gtk_toolkit();
  gtk_compat::set_program_class(APPLICATION_ID);
  gtk_compat::set_default_icon(APPLICATION_ID, packaged_icons());
  return toolkit;
}

}  // namespace

std::unique_ptr<Toolkit> make_native_toolkit() { return make_branded(std::nullopt); }

std::unique_ptr<Toolkit> make_native_toolkit(const WebStorage& storage) {
  return make_branded(storage);
}

}  // namespace shell::toolkit
