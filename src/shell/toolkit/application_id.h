// The shell's application id, one home for it: the desktop entry's id (its
// file name without ".desktop"), which is also the icon's name in the icon
// theme, the windows' class and the icon a notification shows. The package
// tools write the entry under the same id, and the package test compares the
// running windows' class with the installed entry. Any thread.
#pragma once

namespace shell::toolkit {

inline constexpr const char* APPLICATION_ID = "app.korvalin.Korvalin";

}  // namespace shell::toolkit
