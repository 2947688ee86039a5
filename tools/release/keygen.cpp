#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "commands.h"
#include "shell/signing/signing.h"

namespace release {

// keygen DIR: DIR/release-key.pem (mode 0600, never overwritten) and the
// public key on standard output, for the shell's KORVALIN_PUBLIC_KEY.
int keygen(const Args& args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::cerr << "usage: korvalin-release keygen DIR\n";
    return 2;
  }
  const std::filesystem::path dir = args[0];
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "release-key.pem";

  const std::string pem = shell::signing::generate_private_pem();
  const std::string public_key = shell::signing::public_key_b64(pem);
  // O_EXCL: an existing key is the only copy of what signs every release.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      throw std::runtime_error(file.string() + " already exists; a signing key is never overwritten");
    throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) &&
            ::fsync(fd) == 0;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(saved));
  }
  std::cerr << "private key written to " << file.string() << "; keep it secret\n";
  std::cout << public_key << "\n";
  return 0;
}

}  // namespace release
