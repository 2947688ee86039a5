// The install benchmark's driver.
//   korvalin-bench-install install[-no-sync] ROOT VERSION ARCHIVE SHA256 SIGNATURE PUBLIC_KEY
//     installs ARCHIVE into the bundles folder ROOT as the shell installs a
//     download: the archive is written into a staged file of the store in
//     the pieces a transfer delivers, hashed on the way, then installed from
//     that file (signature, unpacking, flush, the file renamed into the
//     folder as its kept archive, the folder renamed into place).
//     "install-no-sync" leaves out the flushes that make the install
//     durable, to show what they cost. ARCHIVE is mapped rather than read:
//     the shell never reads a file to get its download.
//   korvalin-bench-install digest ARCHIVE ROUNDS
//     prints the SHA-256 throughput over the in-memory archive in MB/s.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/signing/signing.h"

namespace {

// The whole file, mapped and paged in; lives until the process ends.
std::string_view map_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error(std::string("cannot read ") + path);
  if (st.st_size == 0) return {};
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + path);
  return {static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "install" || mode == "install-no-sync") && argc == 8) {
      const std::string_view archive = map_file(argv[4]);
      shell::bundles::Store store(argv[2], "0.0.1");
      store.set_durable(mode == "install");
      // The piece size of the shell's transfers.
      constexpr std::size_t PIECE = 128 * 1024;
      shell::bundles::StagedArchive staged = store.stage();
      for (std::size_t at = 0; at < archive.size(); at += PIECE)
        staged.append(archive.substr(at, PIECE));
      store.install({argv[3], argv[5], argv[6], 1}, std::move(staged), argv[7]);
      return 0;
    }
    if (mode == "digest" && argc == 4) {
      const std::string_view archive = map_file(argv[2]);
      const int rounds = std::stoi(argv[3]);
      const auto start = std::chrono::steady_clock::now();
      std::size_t sink = 0;
      for (int i = 0; i < rounds; ++i) sink += shell::signing::sha256_hex(archive).size();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("%.1f\n", archive.size() * static_cast<double>(rounds) / took.count() / 1e6 +
                                0 * static_cast<double>(sink));
      return 0;
    }
    std::fprintf(
        stderr,
        "usage: korvalin-bench-install install[-no-sync] ROOT VERSION ARCHIVE SHA256 SIGNATURE KEY\n"
        "       korvalin-bench-install digest ARCHIVE ROUNDS\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", shell::log::describe(e).c_str());
    return 1;
  }
}
