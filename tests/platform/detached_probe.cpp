// Started detached by the tests: waits until told to go, then records what it
// was given and what it holds.
//   detached_probe <record> <go> [arguments...]
// <record> gets, once <go> exists (or after 30 s): the arguments after the
// first two, each ended by a NUL; then the lines "env=<KORVALIN_PROBE>",
// "sid=", "pgrp=", "ppid=" and "fds=" (every open descriptor below 1024,
// comma-separated). It is written beside and renamed, so it appears whole.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path record = argv[1], go = argv[2];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(go) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken before anything here opens a file of its own.
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  std::string out;
  for (int i = 3; i < argc; ++i) out += std::string(argv[i]) + '\0';
  const char* env = std::getenv("KORVALIN_PROBE");
  out += "env=" + std::string(env ? env : "(unset)") + "\n";
  out += "sid=" + std::to_string(::getsid(0)) + "\n";
  out += "pgrp=" + std::to_string(::getpgrp()) + "\n";
  out += "ppid=" + std::to_string(::getppid()) + "\n";
  out += "fds=" + fds + "\n";
  {
    std::ofstream file(record.string() + ".part", std::ios::binary);
    file << out;
  }
  std::filesystem::rename(record.string() + ".part", record);
  return 0;
}
