// Sends the records of Python's logging (the bundle's) into the shell's log
// sink, formatted exactly like the shell's own records, and sets the root
// logger's threshold to INFO. The handler itself has no threshold.
// Main thread, GIL held, once per process.
#pragma once

namespace runtime {

void route_python_logging();

}  // namespace runtime
