#include "shell/signing/certificate.h"

#include "shell/signing/signing.h"

namespace shell::signing {

void check_certificate(const std::string& root_key_b64, const Certificate& certificate,
                       long long highest_accepted) {
  if (certificate.key_version < MIN_KEY_VERSION || certificate.key_version > MAX_KEY_VERSION)
    throw CertificateError("簽署金鑰憑證格式錯誤：key_version 不在 1 到 2147483647 之間");
  // A key of the wrong length would only fail later, as a bad release
  // signature; named here, the log says what is actually wrong.
  if (!same_public_key(certificate.key, certificate.key))
    throw CertificateError("簽署金鑰憑證格式錯誤：key 不是 32 位元組的公鑰");
  if (same_public_key(certificate.key, root_key_b64))
    throw CertificateError("簽署金鑰憑證無效：不可認證根金鑰本身");
  if (root_key_b64.empty() ||
      !verify(root_key_b64, certificate_message(certificate.key, certificate.key_version),
              certificate.signature))
    throw CertificateError("簽署金鑰憑證驗證失敗");
  if (certificate.key_version < highest_accepted)
    throw CertificateError("簽署金鑰版本 " + std::to_string(certificate.key_version) +
                           " 已停用：本機已接受版本 " + std::to_string(highest_accepted));
}

}  // namespace shell::signing
