// signing::verify on arbitrary key, signature and message texts: lenient
// base64, length checks and OpenSSL must answer without crashing, leaking or
// throwing. (Whether a chosen key accepts a chosen signature says nothing
// here: the shell's key is not the attacker's choice.)
#include <cstdint>
#include <string_view>

#include "shell/signing/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three parts separated by the first two 0x00 bytes: key, signature, message.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t a = input.find('\0');
  if (a == std::string_view::npos) return -1;
  const std::size_t b = input.find('\0', a + 1);
  if (b == std::string_view::npos) return -1;
  shell::signing::verify(input.substr(0, a), input.substr(b + 1), input.substr(a + 1, b - a - 1));
  return 0;
}
