// The application this shell was built for, fixed at build time from the
// application file (application.json, or the one KORVALIN_APPLICATION names),
// and the package's layout, from tools/package/layout.json. The packaging
// tools read the same two files. Any thread.
#pragma once

namespace shell {

// Reverse-domain id: the desktop entry's file name without ".desktop", the
// icon's name in the icon theme, the windows' class and the icon a
// notification shows.
extern const char* const APPLICATION_ID;
// The name users see in menus and notifications.
extern const char* const APPLICATION_NAME;
// The name of the per-user data and cache folders (platform/platform.h).
extern const char* const APPLICATION_DATA_FOLDER;

}  // namespace shell

// Where a packaged shell's files lie, relative to the folder that holds its
// executable, with "/" between the parts (std::filesystem::path takes it on
// every platform).
namespace shell::layout {

// The built-in bundle; a client package inside it marks a packaged run.
extern const char* const BUNDLE;
// The embedded interpreter's home: its standard library and add-on packages.
extern const char* const PYTHON_HOME;
// The application's icons in the hicolor theme's layout (ICONS/hicolor/...).
extern const char* const ICONS;
// The CA bundle the update check trusts, when the package carries one.
extern const char* const CA_BUNDLE;

}  // namespace shell::layout
