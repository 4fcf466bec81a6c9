#pragma once

// The real web-view application shell: GTK 3 on the process's first thread,
// one WebKitGTK web view per window, pages served from the compiled-in
// page-file table over vostrel://localhost/.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "config/app_context.h"
#include "platform/global_shortcuts.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace vostrel {

struct ShellHooks {
  // The one-time setup: called once on the UI thread when the event loop is
  // ready, after the configured windows have been created (hidden) in
  // configuration order. An error is written as "setup failed: " + text and
  // the loop goes on; a setup that wants the process to end calls
  // shell.exit(code) before it returns.
  std::function<Status(Shell& shell)> setup;
  // The program's own commands (dispatch_command); UI thread.
  CommandHandler commands;
  // Owned by the shell; the shell answers tray() and global_shortcuts() with
  // them. Without one, those services fail every call with a clear text.
  std::unique_ptr<Tray> tray;
  std::unique_ptr<GlobalShortcuts> global_shortcuts;
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) on the UI thread;
  // without it the shell exits with 0.
  std::function<void(Shell& shell)> on_terminate_signal;
  // Once, on the UI thread, when the loop has ended and before the shell
  // tears down: the shell and its windows still exist and take emits (which
  // are no longer delivered). Nothing may keep the shell after it returns.
  std::function<void(Shell& shell)> on_loop_end;
  // Optional: a new document has been committed in the window with this
  // label (its first load and every reload; UI thread).
  std::function<void(std::string_view label)> on_page_load;
  // Optional: every event a page emits, after it went to the pages (UI thread).
  std::function<void(std::string_view event, const json& payload)> on_page_event;
  // Optional: how the link opener hands a URL to the system; the default is
  // the desktop's handler for the URL's scheme.
  std::function<Status(const std::string& url)> open_url;
};

// Initialises GTK (idempotent). Call it first when a Tray or GlobalShortcuts
// implementation needs GTK while it is built; run_gtk_shell calls it too.
Status init_gtk();

// Runs the shell on the calling thread (the process's first thread) until
// Shell::exit: creates the web context and the pages' scheme, then, when the
// loop is ready, the configured windows and the setup hook. Returns the exit
// code, or 1 when GTK cannot start (one diagnostic line).
int run_gtk_shell(AppContext context, ShellHooks hooks);

}  // namespace vostrel
