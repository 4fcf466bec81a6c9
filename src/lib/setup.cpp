/*
 * Runs the setup steps and decides from their outcome whether the process goes on.
 */
#include "lib/setup.h"

#include "common/diagnostics.h"
#include "lib/shortcuts.h"
#include "lib/tray_handlers.h"

namespace vostrel {

SetupOutcome setup_app(App& app) {
  SetupOutcome outcome;
  // A tray failure returns before anything is managed, with tray_built still false, so the process
  // exits.
  if (auto tray = build_tray(app); !tray) {
    outcome.status = std::move(tray);
    return outcome;
  }
  outcome.tray_built = true;
  app.manage("WindowStateManager");
  app.manage("RecordingState");
  app.manage("AnnotationSettings");
  outcome.status = register_default_shortcuts(app);
  return outcome;
}

bool keep_running_after_setup(const SetupOutcome& outcome) {
  if (outcome.status) return true;
  diag_line("setup failed: " + outcome.status.error());
  return outcome.tray_built;
}

}  // namespace vostrel
