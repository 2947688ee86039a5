/*
 * Derives the public key from the freshly made private PEM, so the two halves that fresh_key
 * returns belong together.
 */
#include "tests/support/keys.h"

#include "shell/signing/signing.h"

namespace testing_support {

TestKey fresh_key() {
  TestKey key;
  key.pem = shell::signing::generate_private_pem();
  key.public_b64 = shell::signing::public_key_b64(key.pem);
  return key;
}

Announcement announce(const TestKey& key, std::string_view archive, std::string_view version,
                      long long min_shell) {
  Announcement a;
  // Hashed first, because the signed message holds this digest.
  a.sha256 = shell::signing::sha256_hex(archive);
  a.signature =
      shell::signing::sign(key.pem, shell::signing::message(version, a.sha256, min_shell));
  return a;
}

}  // namespace testing_support
