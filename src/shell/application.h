// The application this shell was built for, fixed at build time from the
// application file (application.json, or the one KORVALIN_APPLICATION names),
// which the packaging tools read too. Any thread.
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
