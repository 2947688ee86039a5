// Stand-in for the macOS process-information header, declaring only what the
// mac platform file calls, so that a Linux compiler can check that file's
// syntax and types. Never linked: the check compiles without generating code.
#pragma once

#include <cstdint>

// The size of a buffer that always holds a process's executable path.
#define PROC_PIDPATHINFO_MAXSIZE 4096

// Writes the executable path of process `pid` into `buffer`; the length
// written, or 0 or less on failure.
extern "C" int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size);
