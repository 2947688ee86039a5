// Signing-key certificates: the root key compiled into the shell certifies
// an online signing key and its version, and a release carrying such a
// certificate is verified with that key instead of the root key. A newer
// version retires the older ones. Pure functions, any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace shell::signing {

// A certificate as published beside a release: the signing key (base64 of
// the raw 32-byte Ed25519 key, kept exactly as given, since that text is what
// was signed), its version and the root key's signature over
// certificate_message(key, key_version).
struct Certificate {
  std::string key;
  long long key_version = 0;
  std::string signature;
  bool operator==(const Certificate&) const = default;
};

// A certificate refused; the message is the user-facing reason.
class CertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks `certificate` against the root public key `root_key_b64` and the
// highest key version this installation has accepted. Throws
// CertificateError when the version is outside MIN_KEY_VERSION to
// MAX_KEY_VERSION, the key is not a 32-byte key, the key is the root key
// itself (the root key signs nothing but certificates, so a release signed by
// it must not pass as certified), the root's signature does not verify, or
// the version is lower than `highest_accepted`.
void check_certificate(const std::string& root_key_b64, const Certificate& certificate,
                       long long highest_accepted);

}  // namespace shell::signing
