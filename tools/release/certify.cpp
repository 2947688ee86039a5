#include <charconv>
#include <iostream>
#include <stdexcept>

#include "archive.h"
#include "commands.h"
#include "public_key.h"
#include "shell/signing/certificate.h"
#include "shell/signing/signing.h"
#include "shell/update/signing_key.h"

namespace release {
namespace {

long long parse_key_version(const std::string& text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < shell::signing::MIN_KEY_VERSION || value > shell::signing::MAX_KEY_VERSION)
    throw std::runtime_error("--version needs an integer from 1 to 2147483647, not '" + text + "'");
  return value;
}

}  // namespace

// public-key: the base64 public key of a PEM private key (or of any other
// form read_public_key takes), for the shell's build or for certify.
int public_key(const Options& options) {
  std::cout << read_public_key(options.positionals()[0]) << "\n";
  return 0;
}

// certify: prints the certificate of the signing key's public half as one
// line of JSON, the "signing_key" object of the update answer. Checked the way
// the shell checks it before it is printed. --key is the public half only (a PEM public key, or the base64 key
// keygen printed, in a file or as the argument itself), so that the signing
// key's private half never has to travel to the root's offline machine; its
// private PEM is read too, for whoever certifies where both are.
int certify(const Options& options) {
  const std::string root_pem = read_file(options.required("--root"));
  shell::signing::Certificate certificate;
  certificate.key = read_public_key(options.required("--key"));
  certificate.key_version = parse_key_version(options.required("--version"));
  certificate.signature = shell::signing::sign(
      root_pem, shell::signing::certificate_message(certificate.key, certificate.key_version));
  shell::signing::check_certificate(shell::signing::public_key_b64(root_pem), certificate, 0);
  std::cout << shell::update::signing_key_json(certificate).dump() << "\n";
  return 0;
}

}  // namespace release
