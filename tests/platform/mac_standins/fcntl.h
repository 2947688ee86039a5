// The system's fcntl.h plus the macOS command that asks the drive to write
// its cache out, which glibc does not define. The value only needs to be an
// int for the check. Never linked.
#pragma once

#include_next <fcntl.h>

#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif
