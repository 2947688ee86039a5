// The release tool (korvalin-release) of this build, run as a publisher runs
// it: from a folder, with arguments, its output and errors kept apart. Every
// test that drives the tool goes through here. Needs KORVALIN_BINARY_DIR,
// which every test target has.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testing_support {

inline const std::string RELEASE_TOOL = std::string(KORVALIN_BINARY_DIR) + "/korvalin-release";

// How a run of the tool ended: its exit status (-1 when a signal ended it),
// standard output and standard error.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `text` as one word of a POSIX shell, whatever it holds.
inline std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Runs the tool in `folder` with `args`: text a shell splits into words (the
// tests' own fixed text, with paths quoted by shell_word). The output is kept
// in two files in `folder`, removed afterwards.
inline ToolRun run_release_tool(const std::filesystem::path& folder, const std::string& args) {
  const std::filesystem::path out = folder / ".tool-stdout", err = folder / ".tool-stderr";
  const std::string command = "cd " + shell_word(folder.string()) + " && " +
                              shell_word(RELEASE_TOOL) + " " + args + " >" +
                              shell_word(out.string()) + " 2>" + shell_word(err.string());
  const int status = std::system(command.c_str());
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(out), read_bytes(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// The same with each of `args` one argument, exactly as given.
inline ToolRun run_release_tool(const std::filesystem::path& folder,
                                const std::vector<std::string>& args) {
  std::string words;
  for (const std::string& arg : args) words += " " + shell_word(arg);
  return run_release_tool(folder, words);
}

}  // namespace testing_support
