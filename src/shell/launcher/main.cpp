#include "shell/launcher/startup.h"

int main(int argc, char** argv) { return launcher::main(argc, argv); }
