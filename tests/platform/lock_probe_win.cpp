// A second process for the Windows lock tests.
//   lock_probe <folder>        exits 1 when it gets the lock, 0 when refused
//   lock_probe <folder> hold   takes the lock, creates <folder>/held, and
//                              keeps the lock until it is ended
// The folder comes from the wide command line, so that any name works.

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "shell/platform/lock.h"

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  const std::filesystem::path folder(argv[1]);
  try {
    auto lock = shell::platform::acquire_lock(folder);
    if (argc < 3) return lock ? 1 : 0;
    if (!lock) return 3;
    std::ofstream(folder / "held").put('1');
    for (;;) ::Sleep(1000);
  } catch (...) {
    return 4;
  }
}
