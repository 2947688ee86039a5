// update_bench SERVER DATA_FOLDER PUBLIC_KEY
// Runs the shell's update check once, as a start with only the built-in
// bundle 1.0.0 would: the version query, the download, the digest and
// signature checks and the install into DATA_FOLDER/bundles. Exits 0 when the
// announced release ended up installed, 1 otherwise (the log is printed).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/shell.h"
#include "shell/net/net.h"
#include "shell/update/update.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: update_bench SERVER DATA_FOLDER PUBLIC_KEY\n";
    return 2;
  }
  const std::filesystem::path data = argv[2];
  std::filesystem::create_directories(data);
  shell::log::attach_file(data / "launcher.log");
  const shell::bundles::Store store(data / "bundles", "1.0.0");
  const shell::update::CheckOutcome result =
      shell::update::check_update({.server = argv[1],
                                   .store = store,
                                   .shell_version = shell::SHELL_VERSION,
                                   .os_name = "mac",
                                   .current = "1.0.0",
                                   .public_key = argv[3],
                                   .get = shell::net::http_get});
  shell::log::detach();
  if (result.target && std::filesystem::exists(data / "bundles" / *result.target / ".verified"))
    return 0;
  std::ifstream log(data / "launcher.log");
  std::cerr << std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  return 1;
}
