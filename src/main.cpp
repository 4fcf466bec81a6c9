// Vostrel's entry point: builds the application context on its own thread,
// assembles the platform services and the recording engine, and runs the
// shell's event loop on the process's first thread until the application
// exits.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/diagnostics.h"
#include "config/default_icon.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/engine_recorder.h"
#include "lib/setup.h"
#include "lib/shell_event_emitter.h"
#include "lib/shortcuts.h"
#include "lib/tray_handlers.h"
#include "platform/linux/context_thread_posix.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"
#include "platform/linux/ffmpeg/x264_costs.h"
#include "platform/linux/frame_memory_mmap.h"
#include "platform/linux/gtk/shell_gtk.h"
#include "platform/linux/gtk/single_instance_gio.h"
#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/page_table.h"
#include "platform/linux/pulse/audio_host_pulse.h"
#include "platform/linux/tray/tray_auto.h"
#include "platform/linux/x11/displays_x11.h"
#include "platform/linux/x11/global_shortcuts_x11.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "platform/linux/x11/x11_connection.h"
#include "recorder/audio_threads.h"
#include "recorder/capture_start.h"
#include "recorder/mixer.h"
#include "recorder/pipeline.h"
#include "state/recording_state.h"

namespace vostrel {
namespace {

int run() {
  auto context = build_app_context_on_context_thread(make_embedded_page_files());
  if (!context) {
    diag_line(context.error().message);
    return context.error().thread_not_started ? 1 : 101;
  }
  // One instance per user: a second start shows the running one's control
  // bar (as the tray's "Show" does) and ends with 0.
  std::function<void()> show_bar;
  auto instance = SingleInstance::claim(context->config.identifier, [&show_bar] {
    if (show_bar) show_bar();
  });
  if (!instance) return 0;
  install_x11_error_routing();
  if (Status gtk = init_gtk(); !gtk) {
    diag_line("error while running the application: " + gtk.error());
    return 1;
  }

  Clock& clock = system_clock();
  auto displays = std::make_shared<X11Displays>();
  XdgKnownFolders known_folders;
  std::unique_ptr<AudioHost> audio_host = make_pulse_audio_host();
  RecordingState recording_state;
  auto emitter = std::make_shared<ShellEventEmitter>();

  RecordingBackends backends{
      clock,
      ffmpeg_media_sink_factory(),
      bind_mic_thread(*audio_host, clock),
      bind_sys_audio_thread(*audio_host, clock),
      [&clock](MixerArgs args) { mixer_thread_main(std::move(args), clock); },
      bind_keepalive_stream(*audio_host),
      bind_capture_starter(std::make_shared<X11Displays>(), std::make_shared<X11ScreenCapture>()),
      frame_memory(),
  };
  // The encoder's costs on this machine: read from the cache, or measured
  // once at idle priority when the start's own work is long over.
  start_x264_cost_measurement(std::chrono::seconds(10));
  RecorderEnv env{recording_state, known_folders, *displays,
                  clock,           emitter,       make_run_recording(std::move(backends))};
  EngineRecorder recorder(std::move(env), *audio_host);

  // The App needs the running shell; it lives until the process ends, as
  // the tray and shortcut handlers keep a reference to it.
  std::unique_ptr<App> app;

  ShellHooks hooks;
  hooks.tray = std::make_unique<AutoTray>();
  hooks.global_shortcuts = std::make_unique<X11GlobalShortcuts>();
  hooks.setup = [&](Shell& shell) -> Status {
    emitter->attach(&shell);
    app = std::make_unique<App>(shell, *displays, known_folders, recorder, default_window_icon(), clock);
    SetupOutcome outcome = setup_app(*app);
    show_bar = [&app] { handle_tray_menu_event(*app, SHOW_ITEM_ID); };
    if (!keep_running_after_setup(outcome)) shell.exit(1);
    return {};
  };
  hooks.on_page_load = [&](std::string_view label) {
    if (app) page_loaded(*app, label);
  };
  hooks.commands = [&](std::string_view name, const json& args) -> std::optional<CommandAnswer> {
    if (!app) return std::nullopt;
    return dispatch_command(*app, name, args);
  };
  // SIGINT, SIGTERM and SIGHUP finalize a running recording before the exit.
  hooks.on_terminate_signal = [&](Shell& shell) {
    if (app) {
      quit_app(*app, 0);
    } else {
      shell.exit(0);
    }
  };

  // A recording still running when the loop ends by the shell's own rules is
  // finalized while the shell exists; then the emitter lets go of the shell,
  // so the recording's last events are dropped instead of reaching it gone.
  hooks.on_loop_end = [&](Shell&) {
    recorder.stop_recording();
    emitter->attach(nullptr);
  };

  // The X server went away. GDK's own handler ends the process right after
  // this (Xlib cannot go on without its display), so a running recording is
  // stopped and its file finalized first. The line says which of the two.
  on_x11_server_lost([&recorder, &recording_state](::Display*) {
    diag_line(recording_running(recording_state)
                  ? "X server connection lost: the recording is stopped and finalized before the exit"
                  : "X server connection lost: nothing is recording; the process exits");
    recorder.stop_recording();
    (void)flush_diagnostics(std::chrono::seconds(1));
  });

  const int code = run_gtk_shell(std::move(context).value(), std::move(hooks));
  on_x11_server_lost({});
  return code;
}

}  // namespace
}  // namespace vostrel

int main() {
  return vostrel::run();
}
