#include "release_json.h"

#include <charconv>
#include <stdexcept>

#include "archive.h"
#include "shell/signing/signing.h"
#include "shell/versions/versions.h"

namespace release {

long long parse_min_shell(const std::string& text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::runtime_error("--min-shell needs a non-negative integer, not '" + text + "'");
  return value;
}

nlohmann::ordered_json release_json(std::string_view archive, std::string_view private_pem,
                                    const std::string& version, long long min_shell) {
  if (!shell::versions::parse(version))
    throw std::runtime_error("not a valid version (x.y.z): '" + version + "'");
  if (min_shell < 0) throw std::runtime_error("the minimum shell version must not be negative");
  check_acceptance(archive);

  const std::string sha256 = shell::signing::sha256_hex(archive);
  const std::string msg = shell::signing::message(version, sha256, min_shell);
  const std::string signature = shell::signing::sign(private_pem, msg);
  // Sign and check in one go: a signature the shell's own check rejects is
  // never handed out.
  if (!shell::signing::verify(shell::signing::public_key_b64(private_pem), msg, signature))
    throw std::runtime_error("the new signature does not verify");

  nlohmann::ordered_json release;
  release["version"] = version;
  release["min_shell"] = min_shell;
  release["sha256"] = sha256;
  release["signature"] = signature;
  return release;
}

}  // namespace release
