// Reports, as its exit status, whether its parent runs the same executable:
//   parent_probe         starts itself with "child" and passes on its status
//   parent_probe child   exits 1 when the parent runs this program, else 0

#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "shell/platform/platform.h"

extern char** environ;

int main(int argc, char** argv) {
  const auto exe = shell::platform::executable_path();
  if (argc > 1 && std::string(argv[1]) == "child") {
    return shell::platform::parent_runs(exe) ? 1 : 0;
  }
  pid_t child = 0;
  char* args[] = {argv[0], const_cast<char*>("child"), nullptr};
  if (::posix_spawn(&child, exe.c_str(), nullptr, nullptr, args, environ) != 0) return 2;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 3;
  return WEXITSTATUS(status);
}
