#pragma once

// The one-time setup, run once when the shell's event loop is ready.

#include "lib/app.h"
#include "platform/result.h"

namespace vostrel {

struct SetupOutcome {
  Status status;            // success, or the first failing step's text
  bool tray_built = false;  // the tray icon exists
};

// In order: the tray menu and icon, the three state objects, "Alt+M",
// "Alt+P", "Alt+E". Stops at the first failure; the steps done stay done.
SetupOutcome setup_app(App& app);

// What start-up does with the outcome: on failure writes "setup failed: "
// and the text to stderr. True when the process goes on (success, or a
// failure after the tray icon exists); false when it should exit with code 1.
bool keep_running_after_setup(const SetupOutcome& outcome);

}  // namespace vostrel
