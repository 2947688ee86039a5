// Throw-away signing keys and announcements, made by the shell's own signing
// code so that the tests sign exactly as the release side does.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// A fresh Ed25519 key: its private PEM and its public key as the shell is
// built with it (standard base64, 44 characters).
struct TestKey {
  std::string pem;
  std::string public_b64;
};

// Throws std::runtime_error when OpenSSL cannot make a key.
TestKey fresh_key();

// What a server announces for an archive: its SHA-256 digest and `key`'s
// signature over version, digest and minimum shell.
struct Announcement {
  std::string sha256;
  std::string signature;
};

Announcement announce(const TestKey& key, std::string_view archive, std::string_view version,
                      long long min_shell = 1);

}  // namespace testing_support
