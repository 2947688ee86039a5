#include <iostream>
#include <optional>
#include <string>

#include "archive.h"
#include "commands.h"
#include "public_key.h"
#include "release_json.h"
#include "shell/shell.h"

namespace release {

// sign: prints the release's JSON object (version, min_shell, sha256,
// signature, and with a certificate signing_key) on one line.
int sign(const Options& options) {
  const std::optional<std::string> min_shell = options.value("--min-shell");
  const std::optional<std::string> certificate = options.value("--certificate");
  const long long shell_version = min_shell ? parse_min_shell(*min_shell) : shell::SHELL_VERSION;
  const nlohmann::ordered_json release =
      release_json(read_file(options.positionals()[0]), read_file(options.required("--key")),
                   options.required("--version"), shell_version,
                   certificate ? std::optional(read_certificate(
                                     *certificate, root_public_key(options.value("--root-public"))))
                               : std::nullopt);
  std::cout << release.dump() << "\n";
  return 0;
}

}  // namespace release
