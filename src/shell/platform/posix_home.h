// The user's home folder on POSIX systems, for the data folder. Internal to
// the platform layer. Any thread.
#pragma once

#include <filesystem>

namespace shell::platform {

// $HOME, or the account's entry when HOME is unset or empty (a shell started
// by a service manager). Throws std::runtime_error when neither gives one.
std::filesystem::path home_folder();

}  // namespace shell::platform
