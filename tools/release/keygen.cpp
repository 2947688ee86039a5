#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "commands.h"
#include "shell/platform/files.h"
#include "shell/signing/signing.h"

namespace release {

// keygen: DIR/release-key.pem, or with --root DIR/root-key.pem (mode 0600,
// never overwritten), and the public key on standard output. The
// root's public key is the shell's KORVALIN_PUBLIC_KEY; a signing key's is
// what `certify` vouches for (or, without certificates, the shell's key too).
int keygen(const Options& options) {
  const bool root = options.flag("--root");
  const std::filesystem::path dir = options.positionals()[0];
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / (root ? "root-key.pem" : "release-key.pem");

  const std::string pem = shell::signing::generate_private_pem();
  const std::string public_key = shell::signing::public_key_b64(pem);
  // Never overwritten: an existing key is the only copy of what signs every
  // release.
  try {
    shell::platform::create_private_file(file, pem);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_exists) {
      throw std::runtime_error(file.string() +
                               " already exists; a signing key is never overwritten");
    }
    throw std::runtime_error("cannot write " + file.string() + ": " + error.code().message());
  }
  std::cerr << "private key written to " << file.string() << "; keep it secret\n";
  std::cout << public_key << "\n";
  return 0;
}

}  // namespace release
