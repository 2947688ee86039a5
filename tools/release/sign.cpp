#include <iostream>
#include <optional>
#include <stdexcept>

#include "archive.h"
#include "commands.h"
#include "release_json.h"
#include "shell/shell.h"

namespace release {
namespace {

constexpr const char* USAGE =
    "usage: korvalin-release sign --key PEM --version V [--min-shell N]\n"
    "                             [--certificate FILE [--root-public KEY]] ARCHIVE\n";

}  // namespace

// sign --key PEM --version V [--min-shell N] ARCHIVE: prints the release's
// JSON object (version, min_shell, sha256, signature, and with a certificate
// signing_key) on one line.
int sign(const Args& args) {
  std::optional<std::string> key, version, min_shell, archive, certificate, root_public;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* slot = nullptr;
    if (arg == "--key") slot = &key;
    else if (arg == "--version") slot = &version;
    else if (arg == "--min-shell") slot = &min_shell;
    else if (arg == "--certificate") slot = &certificate;
    else if (arg == "--root-public") slot = &root_public;
    if (slot != nullptr) {
      if (i + 1 >= args.size() || slot->has_value()) {
        std::cerr << (slot->has_value() ? arg + " given twice\n" : arg + " needs a value\n")
                  << USAGE;
        return 2;
      }
      *slot = args[++i];
    } else if (arg.starts_with("-") || archive) {
      std::cerr << "unexpected argument '" << arg << "'\n" << USAGE;
      return 2;
    } else {
      archive = arg;
    }
  }
  if (!key || !version || !archive) {
    std::cerr << USAGE;
    return 2;
  }
  const long long shell_version = min_shell ? parse_min_shell(*min_shell) : shell::SHELL_VERSION;
  const nlohmann::ordered_json release = release_json(
      read_file(*archive), read_file(*key), *version, shell_version,
      certificate ? std::optional(read_certificate(*certificate, root_public_key(root_public)))
                  : std::nullopt);
  std::cout << release.dump() << "\n";
  return 0;
}

}  // namespace release
