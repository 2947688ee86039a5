// The few facts about the operating system that start-up needs. One
// implementation file per platform (platform_linux.cpp, platform_mac.cpp,
// platform_win.cpp); the build picks one. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace launcher {

// The per-user data folder, "Korvalin" directly inside the platform's
// application-data directory. Not created here. Throws when the platform
// gives no such directory.
std::filesystem::path data_folder();

// The operating-system name sent to the update server: "win" on Windows,
// "mac" everywhere else.
std::string os_name();

}  // namespace launcher
