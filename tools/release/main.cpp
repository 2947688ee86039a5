// korvalin-release: the maintainers' tool for keys, archives, signatures and
// the static update-server tree.
#include <iostream>
#include <map>
#include <string>

#include "commands.h"

namespace {

constexpr const char* USAGE =
    "usage: korvalin-release <command> [arguments]\n"
    "  keygen DIR                                   make a signing key pair\n"
    "  keygen --root DIR                            make the root key pair (keep it offline)\n"
    "  public-key KEY.pem                           print the base64 public key of a key file\n"
    "  certify --root PEM --key KEY --version N     print the root's certificate of a signing key\n"
    "                                               (KEY: its public half, PEM or base64)\n"
    "  pack BUNDLE_DIR OUT.zip                      pack a bundle folder reproducibly\n"
    "  sign --key PEM --version V [--min-shell N] [--certificate FILE] [--root-public KEY] ARCHIVE\n"
    "                                               print the signed release as JSON\n"
    "  publish ...                                  write the update server's static tree\n"
    "                                               (korvalin-release publish --help)\n"
    "  adoption ACCESS_LOG...                       count the server's version queries per day\n"
    "                                               and per running version\n";

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, int (*)(const release::Args&)> commands = {
      {"keygen", release::keygen},     {"certify", release::certify},
      {"pack", release::pack},         {"sign", release::sign},
      {"publish", release::publish},   {"public-key", release::public_key},
      {"adoption", release::adoption},
  };
  if (argc < 2 || !commands.contains(argv[1])) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    return commands.at(argv[1])(release::Args(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "korvalin-release: " << e.what() << "\n";
    return 1;
  }
}
