#include "shell/log/trace.h"

#include <time.h>

#include <cstdio>

namespace shell::log {

#ifdef KORVALIN_TRACE
void trace(const char* mark) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "korvalin-trace %s %lld\n", mark,
               static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}
#else
void trace(const char*) {}
#endif

}  // namespace shell::log
