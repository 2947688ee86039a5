#include "shell/signing/signing.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/keys.h"

namespace {

using shell::signing::message;
using shell::signing::sign;
using shell::signing::verify;

// Made once with the OpenSSL command line, independently of this code:
//   openssl genpkey -algorithm ed25519 -out k.pem
//   printf 'Korvalin bundle signature v1\n1.2.3\n%s\n1' "$DIGEST" > msg
//   openssl pkeyutl -sign -rawin -inkey k.pem -in msg -out sig
// The private key was thrown away; it is a test key and signs nothing else.
constexpr const char* KAT_PUBLIC_KEY = "Ykt1NKXVKjfGwDje7eW+F9QrSyvbpxtOu/NCj1XKXRY=";
constexpr const char* KAT_DIGEST =
    "b88cde1ffa08ac0a25eebc0b7f97f0b53eb082ca6dd0d81268e92ecf1f7c94fe";
constexpr const char* KAT_SIGNATURE =
    "P4BlduIfI3my6b6ECCqjH1u8Z/JI2xcruCQY9LzFn3NXL82NYxvBiO7fpm5HZG0n/6HjnlYLaV+4ejhgbJEcAA==";

using testing_support::fresh_key;
using testing_support::TestKey;

TEST(Signing, MessageIsTheFourLinesWithoutFinalLineEnd) {
  EXPECT_EQ(message("1.2.3", KAT_DIGEST, 1),
            std::string("Korvalin bundle signature v1\n1.2.3\n") + KAT_DIGEST + "\n1");
  EXPECT_EQ(message("01.2.3", "d", 12), "Korvalin bundle signature v1\n01.2.3\nd\n12");
}

TEST(Signing, VerifiesSignatureMadeByOpenSslCommandLine) {
  EXPECT_TRUE(verify(KAT_PUBLIC_KEY, message("1.2.3", KAT_DIGEST, 1), KAT_SIGNATURE));
  // Each signed field is bound: another version, digest or minimum shell fails.
  EXPECT_FALSE(verify(KAT_PUBLIC_KEY, message("1.2.4", KAT_DIGEST, 1), KAT_SIGNATURE));
  std::string digest = KAT_DIGEST;
  digest[0] = 'c';
  EXPECT_FALSE(verify(KAT_PUBLIC_KEY, message("1.2.3", digest, 1), KAT_SIGNATURE));
  EXPECT_FALSE(verify(KAT_PUBLIC_KEY, message("1.2.3", KAT_DIGEST, 2), KAT_SIGNATURE));
}

TEST(Signing, RoundTripAndMinShellIsBound) {
  const TestKey key = fresh_key();
  EXPECT_EQ(key.public_b64.size(), 44u);
  const std::string msg = message("2.0.0", KAT_DIGEST, 1);
  const std::string signature = sign(key.pem, msg);
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_EQ(signature.substr(86), "==");
  EXPECT_TRUE(verify(key.public_b64, msg, signature));
  EXPECT_FALSE(verify(key.public_b64, message("2.0.0", KAT_DIGEST, 2), signature));
  EXPECT_FALSE(verify(KAT_PUBLIC_KEY, msg, signature)) << "another key must not verify";
}

TEST(Signing, DecodingSkipsCharactersOutsideTheAlphabet) {
  const std::string msg = message("1.2.3", KAT_DIGEST, 1);
  std::string key = KAT_PUBLIC_KEY;
  key.insert(10, "\n");
  key.insert(20, " *");
  std::string signature = KAT_SIGNATURE;
  signature.insert(40, "\r\n");
  signature.insert(0, "-");
  EXPECT_TRUE(verify(key, msg, signature));
}

TEST(Signing, MalformedInputAnswersFalse) {
  const std::string msg = message("1.2.3", KAT_DIGEST, 1);
  const std::string key = KAT_PUBLIC_KEY;
  const std::string sig = KAT_SIGNATURE;
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
  };
  const Case cases[] = {
      {"empty key", "", sig},
      {"31-byte key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", sig},
      {"33-byte key", key.substr(0, 43) + "AAA=", sig},
      {"key without its padding", key.substr(0, 43), sig},
      {"key with an extra pad", key + "=", sig},
      {"key with a pad in the middle", key.substr(0, 20) + "=" + key.substr(21), sig},
      {"empty signature", key, ""},
      {"signature without padding", key, sig.substr(0, 86)},
      {"signature with one pad of two", key, sig.substr(0, 87)},
      {"signature with three pads", key, sig.substr(0, 85) + "==="},
      {"63-byte signature", key, sig.substr(0, 84)},
      {"65-byte signature", key, sig.substr(0, 86) + "AA=="},
      {"flipped signature bit", key, "Q" + sig.substr(1)},
      {"all-zero key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", sig},
      {"only junk", "!!!!", "****"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(verify(c.key, msg, c.signature)) << c.what;
  }
}

TEST(Signing, SignRefusesKeysItCannotUse) {
  const std::string msg = "m";
  EXPECT_THROW(sign("", msg), std::runtime_error);
  EXPECT_THROW(sign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", msg),
               std::runtime_error);
  // Throw-away keys made with openssl genpkey: an RSA key loads but is not
  // Ed25519; an encrypted key must fail rather than ask for a password.
  const char* rsa =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAxGHCD6cKrBnEvKt/\n"
      "LGH4MUG9EiEBZ41Mqgo+rOHmbUyDumGvoEvVxi5ZHHqyLWFNEdcr/23Xdf69PEaV\n"
      "Tzf+NQIDAQABAkEAtHxEJq6XGGT2c5AKaXgA6wRICIldCRbMBtszjyBu7rNvfcJt\n"
      "3W2975qI1gjOQMy7bZDh3ULWmCRLQuBbTnEbAQIhAOVg4quwl3xBoC1/5YljT1JP\n"
      "PKmUXXHdM78XJNtr0eZNAiEA2yyA53GCHViFXKyFxbN69ZUF0l1OrACFNNuJTbMQ\n"
      "O4kCIFnCtjEVo9IeJD5p5DsFP88n7sc1pfOe6lcHCYdMBBGpAiA8KCbpX5pa+6T/\n"
      "HstIzE5/gXurlbi2NR5at7ckAHYAIQIhANqkUiiXWy2fT+aAyH5CMfeLsPzxJw9f\n"
      "lqDyAygo87wq\n"
      "-----END PRIVATE KEY-----\n";
  const char* encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAiBFjSXlRkPmgICCAAw\n"
      "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEM0yxyFCeFDtwtm6JHwptcwEQH0z\n"
      "AaxzhT2lv/nV283Ysozx7qczp41xb1/7MIPZfj7cI5ztT4HNMlAP7cTfVQmDGyly\n"
      "zDQQ2TiYXnY1TamDN1k=\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  EXPECT_THROW(sign(encrypted, msg), std::runtime_error);
  EXPECT_THROW(sign(rsa, msg), std::runtime_error);
}

}  // namespace

namespace {

// The digest of data given in pieces is the digest of the whole, however it
// is cut, and both are the well-known SHA-256 values.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(shell::signing::sha256_hex("abc"), abc_digest);
  const std::string text(300'000, 'k');
  const std::string whole = shell::signing::sha256_hex(text);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{65'536}, text.size()}) {
    shell::signing::Sha256 sha;
    for (std::size_t at = 0; at < text.size(); at += piece)
      sha.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(sha.hex(), whole) << piece;
  }
  shell::signing::Sha256 empty;
  EXPECT_EQ(empty.hex(), shell::signing::sha256_hex(""));
  shell::signing::Sha256 abc;
  abc.update("a");
  abc.update("bc");
  EXPECT_EQ(abc.hex(), abc_digest);
}

}  // namespace
