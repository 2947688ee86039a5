// delta_bench SERVER DATA_FOLDER PUBLIC_KEY CURRENT
// Runs the shell's update check once, as a start whose newest bundle is
// CURRENT would: the version query, then the partial download when the data
// folder holds a kept archive and the answer names an index, else (or after
// a failed attempt) the whole download; then the install into
// DATA_FOLDER/bundles. Exits 0 when the announced release ended up
// installed, 1 otherwise (the log is printed).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/shell.h"
#include "shell/net/net.h"
#include "shell/update/update.h"

int main(int argc, char** argv) {
  shell::log::trace("start");
  if (argc != 5) {
    std::cerr << "usage: delta_bench SERVER DATA_FOLDER PUBLIC_KEY CURRENT\n";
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
                                   .current = argv[4],
                                   .public_key = argv[3],
                                   .get = shell::net::http_get,
                                   .get_range = shell::net::http_get_range});
  shell::log::detach();
  if (result.target && std::filesystem::exists(data / "bundles" / *result.target / ".verified"))
    return 0;
  std::ifstream log(data / "launcher.log");
  std::cerr << std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  return 1;
}
