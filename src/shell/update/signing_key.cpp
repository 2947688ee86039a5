#include "shell/update/signing_key.h"

#include <limits>

namespace shell::update {
namespace {

using shell::signing::Certificate;
using shell::signing::CertificateError;

template <typename Json>
std::optional<Certificate> read(const Json& release) {
  const auto it = release.find(protocol::SIGNING_KEY);
  if (it == release.end()) return std::nullopt;
  // Present but null is not "no certificate": a server that means to
  // certify must not fall back to the root key by a slip.
  if (!it->is_object()) throw CertificateError("簽署金鑰憑證格式錯誤：signing_key 不是物件");
  const Json& object = *it;
  Certificate certificate;
  const auto key = object.find(protocol::CERTIFIED_KEY);
  if (key == object.end() || !key->is_string())
    throw CertificateError("簽署金鑰憑證格式錯誤：key 不是文字");
  certificate.key = key->template get<std::string>();
  const auto version = object.find(protocol::KEY_VERSION);
  if (version == object.end() || !version->is_number_integer())
    throw CertificateError("簽署金鑰憑證格式錯誤：key_version 不是整數");
  // Beyond the signed range either way; clamped so that the range check
  // names it instead of a wrapped value slipping through.
  if (version->is_number_unsigned()) {
    const auto n = version->template get<unsigned long long>();
    certificate.key_version =
        n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
            ? std::numeric_limits<long long>::max()
            : static_cast<long long>(n);
  } else {
    certificate.key_version = version->template get<long long>();
  }
  const auto signature = object.find(protocol::CERTIFICATE_SIGNATURE);
  if (signature == object.end() || !signature->is_string())
    throw CertificateError("簽署金鑰憑證格式錯誤：signature 不是文字");
  certificate.signature = signature->template get<std::string>();
  return certificate;
}

}  // namespace

std::optional<Certificate> signing_key_of(const nlohmann::json& release) { return read(release); }

std::optional<Certificate> signing_key_of(const nlohmann::ordered_json& release) {
  return read(release);
}

nlohmann::ordered_json signing_key_json(const Certificate& certificate) {
  nlohmann::ordered_json out;
  out[protocol::CERTIFIED_KEY] = certificate.key;
  out[protocol::KEY_VERSION] = certificate.key_version;
  out[protocol::CERTIFICATE_SIGNATURE] = certificate.signature;
  return out;
}

}  // namespace shell::update
