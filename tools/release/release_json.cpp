/*
 * Builds and signs the JSON that describes a release, and reads two inputs that need checking
 * first: the minimum shell number and the signing key's certificate. release_json() refuses bad
 * input before it hashes or signs, then verifies its own signature before building the object.
 * Nothing is written to disk or kept between calls.
 */
#include "release_json.h"

#include <charconv>
#include <stdexcept>

#include "archive.h"
#include "shell/update/protocol.h"
#include "shell/update/signing_key.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace release {

long long parse_min_shell(const std::string& text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" gives 12 with end short of the
  // text; "-1" parses whole and needs the sign test, and a number too large sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::runtime_error("--min-shell needs a non-negative integer, not '" + text + "'");
  return value;
}

shell::signing::Certificate read_certificate(const std::filesystem::path& file,
                                             const std::string& root_public_b64) {
  try {
    // signing_key_of() takes an object with the certificate under its field name, so the bare file
    // content is wrapped first.
    const nlohmann::ordered_json holder = {
        {shell::update::protocol::SIGNING_KEY, nlohmann::ordered_json::parse(read_file(file))}};
    const auto certificate = shell::update::signing_key_of(holder);
    // The shell's own check, against the highest version it could have
    // accepted so far: none.
    shell::signing::check_certificate(root_public_b64, *certificate, 0);
    return *certificate;
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(file.string() + " is not a certificate: " + e.what());
  } catch (const shell::signing::CertificateError& e) {
    throw std::runtime_error(file.string() + ": " + e.what() +
                             " (is it certified by the root key the shell is built with?)");
  }
}

nlohmann::ordered_json release_json(std::string_view archive, std::string_view private_pem,
                                    const std::string& version, long long min_shell,
                                    const std::optional<shell::signing::Certificate>& certificate) {
  if (!shell::versions::parse(version))
    throw std::runtime_error("not a valid version (x.y.z): '" + version + "'");
  if (min_shell < 0) throw std::runtime_error("the minimum shell version must not be negative");
  check_acceptance(archive);
  // Compares the public half derived from the private key, so a mismatched pair fails here before
  // anything is signed.
  if (certificate && !shell::signing::same_public_key(certificate->key,
                                                      shell::signing::public_key_b64(private_pem)))
    throw std::runtime_error("the signing key is not the key its certificate names");

  const std::string sha256 = shell::signing::sha256_hex(archive);
  // Version, hash and minimum shell are signed together, so changing any of them needs a new
  // signature; publish re-signs when the minimum changes.
  const std::string msg = shell::signing::message(version, sha256, min_shell);
  const std::string signature = shell::signing::sign(private_pem, msg);
  // Sign and check in one go: a signature the shell's own check rejects is
  // never handed out.
  if (!shell::signing::verify(shell::signing::public_key_b64(private_pem), msg, signature))
    throw std::runtime_error("the new signature does not verify");

  nlohmann::ordered_json release;
  release[shell::update::protocol::VERSION] = version;
  release[shell::update::protocol::MIN_SHELL] = min_shell;
  release[shell::update::protocol::SHA256] = sha256;
  release[shell::update::protocol::SIGNATURE] = signature;
  if (certificate)
    release[shell::update::protocol::SIGNING_KEY] = shell::update::signing_key_json(*certificate);
  return release;
}

}  // namespace release
