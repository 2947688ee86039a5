// bench-bridge SCRIPT [ROUNDS]: runs SCRIPT in the embedded interpreter with
// the GTK toolkit bound, as a bundle's launch() would be. The script opens
// its window at import time and defines measure(), which runs on the toolkit's
// boot thread beside the GUI loop and closes the window when done.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include <pybind11/embed.h>

#include "shell/runtime/interpreter.h"
#include "shell/runtime/toolkit_module.h"

namespace py = pybind11;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-bridge SCRIPT [ROUNDS]\n");
    return 2;
  }
  try {
    shell::runtime::InterpreterOptions options;
    options.executable = "/proc/self/exe";
    options.argv = {argv[1], argc > 2 ? argv[2] : "300"};
    shell::runtime::Interpreter interpreter(options);
    auto toolkit = shell::toolkit::make_gtk_toolkit();
    std::ifstream in(argv[1]);
    std::ostringstream text;
    text << in.rdbuf();
    py::dict scope;
    scope["__name__"] = "bench";
    shell::runtime::bind_toolkit(*toolkit);
    py::exec(text.str(), scope);
    int status = 0;
    {
      py::gil_scoped_release release;
      toolkit->run([&] {
        py::gil_scoped_acquire gil;
        try {
          status = scope["measure"]().cast<int>();
        } catch (py::error_already_set& error) {
          std::fprintf(stderr, "%s\n", error.what());
          status = 1;
        }
      });
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-bridge: %s\n", error.what());
    return 1;
  }
}
