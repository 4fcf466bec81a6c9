#pragma once

// The application handle that commands and handlers take: the shell and the
// platform services, the recording commands, the default window icon and the
// managed state objects, which exist from construction so that no command
// can ever find them missing.
//
// The App must outlive the shell's event loop: the tray and shortcut
// handlers keep a reference to it.

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/annotation_settings.h"
#include "lib/recorder_commands.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "window/window_state_manager.h"

namespace vostrel {

class App {
 public:
  // `clock` paces the slide animations.
  App(Shell& shell, Displays& displays, KnownFolders& known_folders, RecorderCommands& recorder,
      RgbaImage default_icon, Clock& clock = system_clock())
      : shell_(shell),
        displays_(displays),
        known_folders_(known_folders),
        recorder_(recorder),
        clock_(clock),
        default_icon_(std::move(default_icon)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  Displays& displays() const { return displays_; }
  KnownFolders& known_folders() const { return known_folders_; }
  RecorderCommands& recorder() const { return recorder_; }
  Clock& clock() const { return clock_; }
  const RgbaImage& default_icon() const { return default_icon_; }

  WindowStateManager& window_state() { return window_state_; }
  AnnotationSettings& annotation_settings() { return annotation_settings_; }

  // While the control-bar page captures a new shortcut, presses of our own
  // shortcuts go to the page instead of running their actions.
  bool shortcut_capture() const { return shortcut_capture_.load(); }
  void set_shortcut_capture(bool active) { shortcut_capture_.store(active); }

  // Marks a state object as handed to the application (setup_app does it in
  // its fixed order); the names in the order they were managed.
  void manage(std::string_view type_name) { managed_.emplace_back(type_name); }
  const std::vector<std::string>& managed() const { return managed_; }

  // The action ("toolbar", "draw", "erase") that holds each shortcut text
  // the shortcut commands registered, so that a failed change puts back only
  // what was the action's own.
  std::map<std::string, std::string>& shortcut_actions() { return shortcut_actions_; }

 private:
  Shell& shell_;
  Displays& displays_;
  KnownFolders& known_folders_;
  RecorderCommands& recorder_;
  Clock& clock_;
  RgbaImage default_icon_;
  WindowStateManager window_state_;
  AnnotationSettings annotation_settings_;
  std::atomic<bool> shortcut_capture_{false};
  std::vector<std::string> managed_;
  std::map<std::string, std::string> shortcut_actions_;
};

}  // namespace vostrel
