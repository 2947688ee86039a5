// Type names for GCC and Clang (Linux, macOS, MinGW-w64 on Windows): their
// type_info holds the mangled name, which the ABI's own demangler reads back.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "shell/platform/platform.h"

namespace shell::platform {

std::string type_name(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace shell::platform
