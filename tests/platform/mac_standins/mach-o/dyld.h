// Stand-in for the macOS loader header, declaring only what the mac platform
// file calls, for the syntax check on Linux. Never linked.
#pragma once

#include <cstdint>

// Copies the path the executable was started by into `buffer` and returns 0;
// when `*size` is too small returns -1 and sets `*size` to the size needed.
extern "C" int _NSGetExecutablePath(char* buffer, std::uint32_t* size);
