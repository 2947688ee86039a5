// The release public key that every downloaded bundle must be signed with:
// base64 of the raw 32-byte Ed25519 key, fixed when the shell is built
// (CMake option KORVALIN_PUBLIC_KEY).
#pragma once

namespace shell::signing {

extern const char* const PUBLIC_KEY;

}  // namespace shell::signing
