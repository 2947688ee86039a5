// The shell's entry point: the order in which the shell comes up and goes
// down.
#pragma once

#include <string>

namespace shell::launcher {

// `public_key` is the release key downloads must be signed with (linked
// into each executable). Returns 0 after a normal run; errors before the
// splash and errors of the bundle's shutdown action give 1 (the message goes
// to standard error). Main thread.
int main(int argc, char** argv, const std::string& public_key);

}  // namespace shell::launcher
