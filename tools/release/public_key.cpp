/*
 * Resolves a command-line argument to a public key, trying it as a file before taking it as the
 * key text.
 */
#include "public_key.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "archive.h"
#include "shell/signing/keys.h"
#include "shell/signing/signing.h"

namespace release {

std::string read_public_key(const std::string& argument) {
  std::error_code error;
  // 32 key bytes make 44 base64 characters; an existing file whose path is that long still wins.
  if (!std::filesystem::is_regular_file(argument, error) && argument.size() == 44)
    return shell::signing::public_key_of(argument);
  try {
    return shell::signing::public_key_of(read_file(argument));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(argument + ": " + e.what());
  }
}

std::string root_public_key(const std::optional<std::string>& given) {
  return given ? read_public_key(*given) : std::string(shell::signing::PUBLIC_KEY);
}

}  // namespace release
