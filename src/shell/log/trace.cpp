/*
 * Picks one of two bodies for trace() at compile time, so callers need no #ifdef themselves.
 */
#include "shell/log/trace.h"

#include <cstdio>

#include "shell/platform/platform.h"

namespace shell::log {

#ifdef KORVALIN_TRACE
void trace(const char* mark) {
  std::fprintf(stderr, "korvalin-trace %s %lld\n", mark, shell::platform::monotonic_microseconds());
}
#else
void trace(const char*) {}
#endif

}  // namespace shell::log
