// The thread-ending unwind of GCC and Clang (Linux, macOS, MinGW-w64 on
// Windows): pthread_exit and thread cancellation unwind the stack as
// abi::__forced_unwind, which the ABI lets a handler see but never keep.

#include <cxxabi.h>

#include "shell/platform/platform.h"

namespace shell::platform {

void run_catching_thread_exit(const std::function<void()>& body, void (*on_thread_exit)()) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    on_thread_exit();
    // A handler that ends without rethrowing this unwind aborts the process.
    throw;
  }
}

}  // namespace shell::platform
