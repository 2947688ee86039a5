// The system's pthread.h with the macOS form of naming a thread in place of
// glibc's: macOS names only the calling thread, so its form takes no thread
// argument. glibc's two-argument form is hidden under another name, so that a
// call written the Linux way in the mac platform file fails the check. Never
// linked.
#pragma once

#define pthread_setname_np korvalin_hidden_linux_pthread_setname_np
#include_next <pthread.h>
#undef pthread_setname_np

extern "C" int pthread_setname_np(const char* name);
