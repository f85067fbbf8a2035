#include <malloc.h>

#include "gtk/application_shell.h"

int main(int argc, char** argv) {
  // Every call starts a dozen short-lived streaming threads, and glibc gives
  // such threads arenas of their own, up to eight per core. What a call
  // leaves behind in each (cached buffers, the odd long-lived allocation)
  // pins pages that no later call reuses, so the process grew by hundreds of
  // KiB per call. Two arenas keep those threads sharing the same pages; the
  // per-thread caches in front of them keep audio threads off the lock.
  mallopt(M_ARENA_MAX, 2);
  return corvane::run_application_shell(argc, argv);
}
