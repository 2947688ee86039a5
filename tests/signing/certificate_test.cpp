// Signing-key certificates: the exact bytes the root key signs, and which
// certificates are refused.
#include "shell/signing/certificate.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/signing/signing.h"
#include "tests/support/keys.h"

namespace {

using shell::signing::Certificate;
using shell::signing::certificate_message;
using shell::signing::CertificateError;
using shell::signing::check_certificate;

using testing_support::fresh_key;
using testing_support::TestKey;

Certificate certify(const TestKey& root, const std::string& key, long long version) {
  return {key, version, shell::signing::sign(root.pem, certificate_message(key, version))};
}

TEST(Certificate, MessageIsTagKeyTextAndDecimalVersion) {
  EXPECT_EQ(certificate_message("AAAA+/==", 3), "Korvalin signing key v1\nAAAA+/==\n3");
  EXPECT_EQ(certificate_message("k", 2147483647), "Korvalin signing key v1\nk\n2147483647");
}

// A root signature over a release message never certifies a key, and the
// other way round: the first lines differ.
TEST(Certificate, MessagesCannotBeConfusedWithReleaseMessages) {
  EXPECT_NE(shell::signing::CERTIFICATE_TAG, shell::signing::CONTEXT_TAG);
}

TEST(Certificate, AcceptsAKeyTheRootCertified) {
  const TestKey root = fresh_key(), signing = fresh_key();
  EXPECT_NO_THROW(check_certificate(root.public_b64, certify(root, signing.public_b64, 2), 0));
  // The version already accepted stays good; only lower ones are retired.
  EXPECT_NO_THROW(check_certificate(root.public_b64, certify(root, signing.public_b64, 2), 2));
  EXPECT_NO_THROW(check_certificate(root.public_b64, certify(root, signing.public_b64, 2147483647),
                                    2147483647));
}

TEST(Certificate, RefusesWhatTheRootDidNotVouchFor) {
  const TestKey root = fresh_key(), signing = fresh_key(), other = fresh_key();
  const Certificate good = certify(root, signing.public_b64, 2);
  struct Case {
    const char* name;
    Certificate certificate;
    long long highest;
    const char* reason;
  };
  Certificate bumped = good;
  bumped.key_version = 3;
  Certificate swapped = good;
  swapped.key = other.public_b64;
  // Same bytes, other text: the text is what was signed.
  Certificate respelled = good;
  respelled.key = "\n" + good.key;
  Certificate truncated = good;
  truncated.signature = good.signature.substr(0, 84) + "==";
  const Case cases[] = {
      {"signed by another key", certify(other, signing.public_b64, 2), 0, "簽署金鑰憑證驗證失敗"},
      {"version changed after signing", bumped, 0, "簽署金鑰憑證驗證失敗"},
      {"key changed after signing", swapped, 0, "簽署金鑰憑證驗證失敗"},
      {"key text changed after signing", respelled, 0, "簽署金鑰憑證驗證失敗"},
      {"signature broken", truncated, 0, "簽署金鑰憑證驗證失敗"},
      {"older than accepted", good, 3, "簽署金鑰版本 2 已停用：本機已接受版本 3"},
      {"version 0", certify(root, signing.public_b64, 0), 0, "key_version 不在"},
      {"negative version", certify(root, signing.public_b64, -1), 0, "key_version 不在"},
      {"version 2^31", certify(root, signing.public_b64, 2147483648LL), 0, "key_version 不在"},
      {"key of 31 bytes", certify(root, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", 2), 0,
       "不是 32 位元組"},
      {"the root key itself", certify(root, root.public_b64, 2), 0, "根金鑰本身"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_certificate(root.public_b64, c.certificate, c.highest);
      ADD_FAILURE() << "accepted";
    } catch (const CertificateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // Without a root key nothing is certified.
  EXPECT_THROW(check_certificate("", good, 0), CertificateError);
}

}  // namespace
