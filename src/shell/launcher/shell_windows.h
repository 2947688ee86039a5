// The shell's own windows: the splash, the notice that the application is
// already open, and the start-up error window. Everything else the user sees
// belongs to the bundle. Pure data; any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/toolkit/toolkit.h"

namespace shell::launcher {

// Every window of the shell has this title.
inline constexpr const char* TITLE = "青梧羅盤";

// The splash page. Only its status line ("splash-status", SplashProgress)
// changes, while a start-time update is under way.
extern const char* const SPLASH;

shell::toolkit::WindowSpec splash_window();
shell::toolkit::WindowSpec already_running_window();
// `message` is shown in the small print, HTML-escaped.
shell::toolkit::WindowSpec error_window(std::string_view message);

// Escapes &, <, >, " and ' for text placed inside HTML.
std::string html_escape(std::string_view text);

}  // namespace shell::launcher
