// Vostrel's entry point. The shell and the commands are wired in here as
// they land; until then the program only reports that it has no shell.
#include "common/diagnostics.h"

int main() {
  vostrel::diag_line("vostrel: the application shell is not built yet");
  return 1;
}
