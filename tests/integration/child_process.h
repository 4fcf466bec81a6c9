#pragma once

// Helpers for the test servers that a test starts as child processes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace vostrel::testing {

// Ends the child at once, as a crash would, waits for it and forgets it.
inline void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace vostrel::testing
