// Test helper: records one start after another in the launch state until it
// is killed. Before each change it announces the change's number on a pipe,
// so the test knows which two states the file may hold at the moment of the
// kill.
//   state_writer <bundles folder> <pipe fd>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/bundles/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const shell::bundles::Store store(argv[1], "0.0.1");
  const int fd = std::atoi(argv[2]);
  for (long n = 1;; ++n) {
    const std::string line = std::to_string(n) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    store.begin("1.0." + std::to_string(n));
  }
}
