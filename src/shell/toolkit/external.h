// Opening a URL outside the application: in the user's browser or mail
// program. Internal to the toolkit; bundles reach it as open_external().
#pragma once

#include <functional>
#include <string>

namespace shell::toolkit {

// Opens an http, https or mailto URL with the system's default program.
// Throws std::invalid_argument for any other URL (checked before anything
// starts); a failure to start the program is logged, not thrown. Any thread.
void open_external(const std::string& url);

// Replaces the system opener (for tests, which record instead of starting a
// browser); returns the previous one. An empty function restores the system
// opener. Any thread.
using ExternalOpener = std::function<void(const std::string& url)>;
ExternalOpener set_external_opener(ExternalOpener opener);

// The system's opener: the platform layer's browser start (the default
// handler of the URL's scheme, never through a shell). Logs failures. Any
// thread.
void system_open_url(const std::string& url);

}  // namespace shell::toolkit
