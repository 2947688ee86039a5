// Start-up timing marks for the benchmarks. Only a build configured with
// KORVALIN_TRACE prints them ("korvalin-trace <mark> <CLOCK_MONOTONIC µs>" on
// standard error); in every other build trace() does nothing. Any thread.
#pragma once

namespace shell::log {

void trace(const char* mark);

}  // namespace shell::log
