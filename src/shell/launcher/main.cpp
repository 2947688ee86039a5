/*
 * Passes the command line and the built-in public key to the launcher's main() and returns its
 * result.
 */
#include "shell/launcher/startup.h"
#include "shell/signing/keys.h"

int main(int argc, char** argv) {
  return shell::launcher::main(argc, argv, shell::signing::PUBLIC_KEY);
}
