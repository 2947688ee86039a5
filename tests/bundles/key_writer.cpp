// Test helper: raises the record of the accepted signing-key version again
// and again until it is killed. Before each raise it announces the new
// version on a pipe, so the test knows which two values the record may hold
// at the moment of the kill.
//   key_writer <bundles folder> <pipe fd>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/bundles/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const shell::bundles::Store store(argv[1], "0.0.1");
  const int fd = std::atoi(argv[2]);
  for (long long n = 1;; ++n) {
    const std::string line = std::to_string(n) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    store.accept_key_version(n);
  }
}
