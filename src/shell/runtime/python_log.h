// Sends the records of Python's logging (the bundle's) into the shell's log
// sink, formatted exactly like the shell's own records, and sets the root
// logger's threshold to INFO. The handler itself has no threshold.
// The runtime thread (runtime_thread.h), GIL held, once per process.
#pragma once

namespace shell::runtime {

void route_python_logging();

}  // namespace shell::runtime
