// Public keys as an operator names them on the command line, shared by
// `public-key`, `certify`, `sign` and `publish`. Release side only; any thread.
#pragma once

#include <optional>
#include <string>

namespace release {

// The base64 public key in `argument`: a file holding a PEM public key, the
// base64 key or a PEM private key, or the 44-character base64 key itself.
// Throws std::runtime_error naming the argument.
std::string read_public_key(const std::string& argument);

// The root public key the tool checks certificates against: read_public_key()
// of `given`, or the key the tool was built with (the shell's,
// KORVALIN_PUBLIC_KEY). Throws as read_public_key().
std::string root_public_key(const std::optional<std::string>& given);

}  // namespace release
