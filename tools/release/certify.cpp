#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "archive.h"
#include "commands.h"
#include "shell/signing/certificate.h"
#include "shell/signing/signing.h"
#include "shell/update/signing_key.h"

namespace release {
namespace {

constexpr const char* USAGE = "usage: korvalin-release certify --root PEM --key KEY --version N\n";

long long parse_key_version(const std::string& text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < shell::signing::MIN_KEY_VERSION || value > shell::signing::MAX_KEY_VERSION)
    throw std::runtime_error("--version needs an integer from 1 to 2147483647, not '" + text + "'");
  return value;
}

}  // namespace

std::string read_public_key(const std::string& argument) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(argument, error) && argument.size() == 44)
    return shell::signing::public_key_of(argument);
  try {
    return shell::signing::public_key_of(read_file(argument));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(argument + ": " + e.what());
  }
}

// public-key KEY: the base64 public key of a PEM private key (or of any other
// form read_public_key takes), for the shell's build or for certify.
int public_key(const Args& args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::cerr << "usage: korvalin-release public-key KEY.pem\n";
    return 2;
  }
  std::cout << read_public_key(args[0]) << "\n";
  return 0;
}

// certify --root PEM --key KEY --version N: prints the certificate of the
// signing key's public half as one line of JSON, the "signing_key" object of
// the update answer. Checked the way the shell checks it before it is
// printed. KEY is the public half only (a PEM public key, or the base64 key
// keygen printed, in a file or as the argument itself), so that the signing
// key's private half never has to travel to the root's offline machine; its
// private PEM is read too, for whoever certifies where both are.
int certify(const Args& args) {
  std::optional<std::string> root, key, version;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string>* slot = nullptr;
    if (args[i] == "--root") slot = &root;
    else if (args[i] == "--key") slot = &key;
    else if (args[i] == "--version") slot = &version;
    if (slot == nullptr || i + 1 >= args.size() || slot->has_value()) {
      std::cerr << "unexpected argument '" << args[i] << "'\n" << USAGE;
      return 2;
    }
    *slot = args[++i];
  }
  if (!root || !key || !version) {
    std::cerr << USAGE;
    return 2;
  }
  const std::string root_pem = read_file(*root);
  shell::signing::Certificate certificate;
  certificate.key = read_public_key(*key);
  certificate.key_version = parse_key_version(*version);
  certificate.signature = shell::signing::sign(
      root_pem, shell::signing::certificate_message(certificate.key, certificate.key_version));
  shell::signing::check_certificate(shell::signing::public_key_b64(root_pem), certificate, 0);
  std::cout << shell::update::signing_key_json(certificate).dump() << "\n";
  return 0;
}

}  // namespace release
