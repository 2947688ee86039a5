// Bundle signatures: Ed25519 over a message that binds an archive's digest to
// its version and minimum shell version. Pure functions, any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace shell::signing {

// First line of every signed message. Other signing tools use it verbatim.
inline constexpr std::string_view CONTEXT_TAG = "Korvalin bundle signature v1";

// First line of every signing-key certificate: the root key's signature over
// it can never be mistaken for a release signature, whose first line differs.
inline constexpr std::string_view CERTIFICATE_TAG = "Korvalin signing key v1";

// The range of a certified key's version. Kept within 31 bits so that every
// reader, whatever its integer type, agrees on the value.
inline constexpr long long MIN_KEY_VERSION = 1;
inline constexpr long long MAX_KEY_VERSION = 2'147'483'647;

// CONTEXT_TAG, version, sha256 and min_shell in decimal, joined by "\n",
// without a final line end.
std::string message(std::string_view version, std::string_view sha256, long long min_shell);

// What the root key signs to certify a signing key: CERTIFICATE_TAG, the
// key's base64 text exactly as published and key_version in decimal, joined
// by "\n", without a final line end.
std::string certificate_message(std::string_view key_b64, long long key_version);

// True when both texts decode (leniently, as verify() does) to the same
// 32-byte public key. Never throws.
bool same_public_key(std::string_view a_b64, std::string_view b_b64) noexcept;

// True when `signature_b64` is a valid Ed25519 signature of `msg` under the
// raw 32-byte public key in `public_key_b64`. Both texts are decoded
// leniently (characters outside the base64 alphabet are skipped); wrong
// padding, a key that is not 32 bytes or a signature that is not 64 bytes
// answer false. Never throws.
bool verify(std::string_view public_key_b64, std::string_view msg,
            std::string_view signature_b64) noexcept;

// Release side only: signs `msg` with an unencrypted PEM Ed25519 private key
// and returns the signature as standard base64. Throws std::runtime_error on a
// key that cannot be loaded or a failed signing.
std::string sign(std::string_view private_pem, std::string_view msg);

// Release side: the raw public key of a PEM Ed25519 private key, as the
// standard base64 text that the shell is built with (44 characters).
// Throws std::runtime_error like sign().
std::string public_key_b64(std::string_view private_pem);

// Release side: the raw public key, as public_key_b64() gives it, of any
// form in which an Ed25519 key travels: a PEM public key, the 44-character
// base64 text itself (surrounding white space ignored), or a PEM private
// key. Throws std::runtime_error naming the forms when `text` is none.
std::string public_key_of(std::string_view text);

// Release side: a fresh Ed25519 private key as unencrypted PKCS#8 PEM.
// Throws std::runtime_error when OpenSSL cannot make one.
std::string generate_private_pem();

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits: the form
// in which a digest is announced and signed. Throws std::runtime_error only
// when OpenSSL fails.
std::string sha256_hex(std::string_view data);

// The same digest over data that arrives in pieces: hex() after update()
// with each piece equals sha256_hex() of the pieces joined. Throws
// std::runtime_error only when OpenSSL fails. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given; ends the object's use.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> _context;
};

}  // namespace shell::signing
