/*
 * Ed25519 signing and verification, key reading and generation, and SHA-256 hashing on top of
 * OpenSSL's EVP interface, with keys and signatures exchanged as base64 text. Signer and verifier
 * must build the signed text with the same function, message() or certificate_message(), because a
 * signature covers those exact bytes. The checking functions answer false on any failure, while
 * the functions that load keys, sign or hash throw std::runtime_error. Only a Sha256 object
 * carries state between calls: update() any number of times, then hex().
 */
#include "shell/signing/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

namespace shell::signing {
namespace {

// Deleters for the owning aliases below, so that OpenSSL objects are released on every early
// return and throw.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// As base64, 32 bytes take 44 characters ending in one "=", and 64 bytes take 88 ending in two.
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Lenient standard base64: characters outside the alphabet (line breaks,
// spaces, anything else) are skipped, then what is left must be whole groups
// of four with at most two "=" at the very end. EVP_DecodeBlock does the
// decoding but neither skips nor understands padding (it counts "=" as zero
// bits), so the filtering and the padding rule are done here.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (in_alphabet(c) || c == '=') kept.push_back(c);
  }
  // A 32-byte key arrives as 43 characters plus "=", 44 in all, and passes; with the "=" cut off
  // it is 43 and is refused.
  if (kept.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  // The first "=" must belong to the trailing run: "AB=C" has it at index 2 with no trailing
  // padding, and 2 < 4 refuses it. Without any "=", find() gives npos, which is never smaller.
  if (kept.find('=') < kept.size() - padding) return std::nullopt;
  // Text with nothing left after filtering decodes successfully to zero bytes, so callers must
  // check the length themselves.
  if (kept.empty()) return std::string();

  // Sized for the padded output: 44 characters give 33 bytes, the last one a zero that stands for
  // the "=" and is cut off below, leaving 32.
  std::string out(kept.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(kept.data()),
                          static_cast<int>(kept.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // For 32 bytes this is 4 * 11 + 1 = 45: the extra byte holds the NUL that EVP_EncodeBlock
  // appends. The returned count, 44, leaves it out, so the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An encrypted key must fail to load rather than make OpenSSL ask for a
// password on the terminal.
int no_password(char*, int, int, void*) { return 0; }

Pkey load_private_key(std::string_view private_pem) {
  // The BIO reads the caller's buffer in place, without copying, so the text must stay alive until
  // parsing is done.
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  if (!bio) throw std::runtime_error("cannot read the private key");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!key) throw std::runtime_error("not an unencrypted PEM private key");
  // PEM can hold other key types, such as RSA, which would parse without error up to here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("the private key is not an Ed25519 key");
  return key;
}

}  // namespace

// Four lines joined by newlines, with none after the last. Changing a separator or the order
// invalidates every signature already made.
std::string message(std::string_view version, std::string_view sha256, long long min_shell) {
  std::string msg(CONTEXT_TAG);
  msg += '\n';
  msg += version;
  msg += '\n';
  msg += sha256;
  msg += '\n';
  msg += std::to_string(min_shell);
  return msg;
}

std::string certificate_message(std::string_view key_b64, long long key_version) {
  std::string msg(CERTIFICATE_TAG);
  msg += '\n';
  msg += key_b64;
  msg += '\n';
  msg += std::to_string(key_version);
  return msg;
}

// Compares decoded bytes, so two spellings of one key match. Passing the same text twice tests
// whether it is a 32-byte key at all, which check_certificate() relies on. Checking the size of
// one side is enough, since equality extends it to the other.
bool same_public_key(std::string_view a_b64, std::string_view b_b64) noexcept {
  try {
    const auto a = decode_base64(a_b64);
    const auto b = decode_base64(b_b64);
    return a && b && a->size() == PUBLIC_KEY_BYTES && *a == *b;
  } catch (...) {
    return false;
  }
}

bool verify(std::string_view public_key_b64, std::string_view msg,
            std::string_view signature_b64) noexcept {
  try {
    const auto key_bytes = decode_base64(public_key_b64);
    if (!key_bytes || key_bytes->size() != PUBLIC_KEY_BYTES) return false;
    const auto signature = decode_base64(signature_b64);
    if (!signature || signature->size() != SIGNATURE_BYTES) return false;

    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(key_bytes->data()),
                                         key_bytes->size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Ed25519 hashes internally, so no digest is named here.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a valid signature; other failures may return a negative number, which a plain
    // truth test would accept.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
  } catch (...) {
    // An exception leaving a noexcept function would end the process, so a failed allocation
    // counts as not verified.
    return false;
  }
}

std::string sign(std::string_view private_pem, std::string_view msg) {
  Pkey key = load_private_key(private_pem);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("out of memory while signing");
  std::array<unsigned char, SIGNATURE_BYTES> signature{};
  // In: the room in the buffer. Out: the bytes written.
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      length != SIGNATURE_BYTES)
    throw std::runtime_error("signing failed");
  return encode_base64(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

std::string public_key_b64(std::string_view private_pem) {
  Pkey key = load_private_key(private_pem);
  std::array<unsigned char, PUBLIC_KEY_BYTES> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 ||
      length != PUBLIC_KEY_BYTES)
    throw std::runtime_error("cannot read the public part of the key");
  return encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Tries a PEM public key, then any other PEM block as a private key, then bare base64. Each form
// ends in the same canonical base64 text.
std::string public_key_of(std::string_view text) {
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw std::runtime_error("cannot read the public key");
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr));
    std::array<unsigned char, PUBLIC_KEY_BYTES> raw{};
    std::size_t length = raw.size();
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 ||
        length != PUBLIC_KEY_BYTES)
      throw std::runtime_error("not an Ed25519 PEM public key");
    return encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  if (text.find("-----BEGIN") != std::string_view::npos) return public_key_b64(text);
  // The bare key: strictly 44 characters of base64 for 32 bytes, so that a
  // stray file of some other text is not taken for a key.
  std::string_view bare = text;
  while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.front())))
    bare.remove_prefix(1);
  while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back())))
    bare.remove_suffix(1);
  // Checked before decoding because decode_base64() would silently skip foreign characters,
  // including a line break inside the key.
  const bool alphabet =
      std::all_of(bare.begin(), bare.end(), [](char c) { return in_alphabet(c) || c == '='; });
  const auto bytes = alphabet ? decode_base64(bare) : std::nullopt;
  // Both lengths are needed: 44 characters can also decode to 33 bytes without padding or to 31
  // with two "=".
  if (bare.size() != 44 || !bytes || bytes->size() != PUBLIC_KEY_BYTES)
    throw std::runtime_error(
        "not an Ed25519 key: give a PEM public key, the 44-character base64 key, or a PEM "
        "private key");
  // 43 characters carry 258 bits for a 256-bit key, so the last one has two spare bits that
  // decoding drops. Encoding again sets them to zero.
  return encode_base64(*bytes);  // the canonical text, which certificates sign
}

// Written without a cipher, so load_private_key() can read the result back.
std::string generate_private_pem() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("cannot generate an Ed25519 key");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write the private key");
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// High half of each byte first: 0xAF becomes "af", and a 32-byte digest becomes 64 characters.
std::string lower_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return lower_hex(digest.data(), length);
}

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// If this throws, the already built _context is still destroyed, which frees the digest context.
Sha256::Sha256() : _context(std::make_unique<Context>()) {
  if (!_context->md || EVP_DigestInit_ex(_context->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
}

// Defaulted here, where Context is complete; a unique_ptr cannot destroy a type that is only
// declared.
Sha256::~Sha256() = default;

// How the data is split does not matter: "ab" then "c" gives the same digest as sha256_hex("abc").
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(_context->md.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

// Finalizing ends the computation, so call this once, after the last update().
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(_context->md.get(), digest.data(), &length) != 1)
    throw std::runtime_error("SHA-256 failed");
  return lower_hex(digest.data(), length);
}

}  // namespace shell::signing
