/*
 * Maps each command name from the page to a body in a fixed table. dispatch_command finds the
 * entry by linear search, builds an ArgReader over the JSON arguments and runs the body. The body
 * reads its arguments, rejects on the first error, and then calls the recorder, window, drawing or
 * shortcut code. Answers are ordered JSON values, and failures carry their text through fail. An
 * unknown name yields no answer at all. command_names lists the table in order.
 */
#include "lib/dispatcher.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "lib/command_args.h"
#include "lib/drawing_commands.h"
#include "lib/shortcuts.h"
#include "window/window_commands.h"

namespace vostrel {
namespace {

// A refused or failed command carries its message as a JSON string inside fail.
CommandAnswer rejected(const std::string& text) {
  return fail(ordered_json(text));
}

// A successful string result goes back as a JSON string; an error becomes a rejection with its
// text.
CommandAnswer answered(const Result<std::string>& result) {
  if (!result) return rejected(result.error());
  return ordered_json(result.value());
}

// A successful Status answers null, as commands without a value do.
CommandAnswer answered(const Status& status) {
  if (!status) return rejected(status.error());
  return ordered_json(nullptr);
}

CommandAnswer null_answer() {
  return ordered_json(nullptr);
}

using Body = CommandAnswer (*)(App&, ArgReader&);

// One table row: the name as the page sends it, and a captureless lambda converted to a plain
// function pointer, which lets the table be constexpr.
struct Command {
  const char* name;
  Body body;
};

// Every body reads its arguments in the table's order and returns the
// reader's error before it touches anything.
constexpr std::array<Command, 27> kCommands{{
    {"start_recording",
     [](App& app, ArgReader& args) {
       // Arguments are read in this order, so when both fps and bitrate are wrong only fps is
       // named. The optional keys may be absent or null.
       StartRecordingArgs start;
       start.fps = args.u32("fps");
       start.bitrate = args.u32("bitrate");
       start.mic_name = args.optional_text("micName");
       start.target_height = args.u32("targetHeight");
       start.save_dir = args.optional_text("saveDir");
       start.monitor_id = args.optional_u32("monitorId");
       start.sys_audio_name = args.optional_text("sysAudioName");
       if (!args.ok()) return rejected(args.error());
       return answered(app.recorder().start_recording(start));
     }},
    {"stop_recording",
     [](App& app, ArgReader&) {
       // Any arguments are ignored; an unused reader records no error.
       app.recorder().stop_recording();
       return null_answer();
     }},
    {"update_active_mic",
     [](App& app, ArgReader& args) {
       auto name = args.optional_text("micName");
       if (!args.ok()) return rejected(args.error());
       app.recorder().update_active_mic(std::move(name));
       return null_answer();
     }},
    {"update_active_sys_audio",
     [](App& app, ArgReader& args) {
       auto name = args.optional_text("sysAudioName");
       if (!args.ok()) return rejected(args.error());
       app.recorder().update_active_sys_audio(std::move(name));
       return null_answer();
     }},
    {"get_monitors",
     [](App& app, ArgReader&) -> CommandAnswer {
       // On success the monitors' ordered JSON value is moved out as the answer.
       auto monitors = app.recorder().get_monitors();
       if (!monitors) return rejected(monitors.error());
       return std::move(monitors).value();
     }},
    {"get_microphones",
     [](App& app, ArgReader&) -> CommandAnswer { return app.recorder().get_microphones(); }},
    {"get_output_devices",
     [](App& app, ArgReader&) -> CommandAnswer { return app.recorder().get_output_devices(); }},
    {"check_audio_devices",
     [](App& app, ArgReader&) -> CommandAnswer { return app.recorder().check_audio_devices(); }},
    {"toggle_window", [](App& app, ArgReader&) { return answered(toggle_window(app)); }},
    {"hide_main_window", [](App& app, ArgReader&) { return answered(hide_main_window(app)); }},
    {"set_window_size",
     [](App& app, ArgReader& args) {
       // Any JSON number is taken, e.g. 800 or 800.5; no range is checked here.
       const double width = args.f64("width");
       const double height = args.f64("height");
       if (!args.ok()) return rejected(args.error());
       return answered(set_window_size(app, width, height));
     }},
    {"get_default_video_dir", [](App& app, ArgReader&) { return answered(get_default_video_dir(app)); }},
    {"set_drawing_mode",
     [](App& app, ArgReader& args) {
       // active is read before monitorId, so a missing active is reported even when monitorId is
       // also bad.
       const bool active = args.flag("active");
       const auto monitor_id = args.optional_u32("monitorId");
       if (!args.ok()) return rejected(args.error());
       return answered(set_drawing_mode(app, active, monitor_id));
     }},
    {"update_drawing_monitor",
     [](App& app, ArgReader& args) {
       const auto monitor_id = args.optional_u32("monitorId");
       if (!args.ok()) return rejected(args.error());
       return answered(update_drawing_monitor(app, monitor_id));
     }},
    {"clear_drawing", [](App& app, ArgReader&) -> CommandAnswer { return ordered_json(clear_drawing(app)); }},
    {"set_stroke_color",
     [](App& app, ArgReader& args) -> CommandAnswer {
       const std::string color = args.text("color");
       if (!args.ok()) return rejected(args.error());
       return ordered_json(set_stroke_color(app, color));
     }},
    {"close_drawing_overlay", [](App& app, ArgReader&) { return answered(close_drawing_overlay(app)); }},
    {"get_annotation_settings",
     [](App& app, ArgReader&) -> CommandAnswer { return get_annotation_settings(app).to_json(); }},
    {"update_annotation_settings",
     [](App& app, ArgReader& args) {
       // Nothing is stored until all three parse, so a bad autoFade leaves the brush size
       // unchanged too.
       const double brush_size = args.f64("brushSize");
       const double stroke_lifetime = args.f64("strokeLifetime");
       const bool auto_fade = args.flag("autoFade");
       if (!args.ok()) return rejected(args.error());
       update_annotation_settings(app, brush_size, stroke_lifetime, auto_fade);
       return null_answer();
     }},
    {"update_shortcut",
     [](App& app, ArgReader& args) {
       // All three texts are required; an empty string still counts as a text.
       const std::string action = args.text("action");
       const std::string old_shortcut = args.text("oldShortcut");
       const std::string new_shortcut = args.text("newShortcut");
       if (!args.ok()) return rejected(args.error());
       return answered(update_shortcut(app, action, old_shortcut, new_shortcut));
     }},
    {"reset_shortcuts",
     [](App& app, ArgReader& args) {
       const std::string toolbar = args.text("currentToolbar");
       const std::string draw = args.text("currentDraw");
       const std::string erase = args.text("currentErase");
       if (!args.ok()) return rejected(args.error());
       return answered(reset_shortcuts(app, toolbar, draw, erase));
     }},
    {"set_shortcut_capture",
     [](App& app, ArgReader& args) {
       const bool active = args.flag("active");
       if (!args.ok()) return rejected(args.error());
       // The flag is atomic, so it can be read without a lock.
       app.set_shortcut_capture(active);
       return null_answer();
     }},
    {"set_mic_muted",
     [](App& app, ArgReader& args) {
       const bool muted = args.flag("muted");
       if (!args.ok()) return rejected(args.error());
       app.recorder().set_mic_muted(muted);
       return null_answer();
     }},
    {"set_desktop_muted",
     [](App& app, ArgReader& args) {
       const bool muted = args.flag("muted");
       if (!args.ok()) return rejected(args.error());
       app.recorder().set_desktop_muted(muted);
       return null_answer();
     }},
    {"set_mic_volume",
     [](App& app, ArgReader& args) {
       // f32 refuses a value whose nearest float is infinite, e.g. 1e39; it checks no other range.
       const float volume = args.f32("volume");
       if (!args.ok()) return rejected(args.error());
       app.recorder().set_mic_volume(volume);
       return null_answer();
     }},
    {"set_sys_volume",
     [](App& app, ArgReader& args) {
       const float volume = args.f32("volume");
       if (!args.ok()) return rejected(args.error());
       app.recorder().set_sys_volume(volume);
       return null_answer();
     }},
    {"is_dir_valid",
     [](App&, ArgReader& args) -> CommandAnswer {
       // This body needs no App; it checks the path directly.
       const std::string path = args.text("path");
       if (!args.ok()) return rejected(args.error());
       return ordered_json(is_dir_valid(path));
     }},
}};

}  // namespace

std::optional<CommandAnswer> dispatch_command(App& app, std::string_view name, const json& args) {
  for (const Command& command : kCommands) {
    // The name is compared with the 27 entries in table order, and the first match runs.
    if (name != command.name) continue;
    // A fresh reader per call keeps one command's error from reaching another. The reader refers
    // to args, which lives until the body returns.
    ArgReader reader(name, args);
    return command.body(app, reader);
  }
  // An unknown name gives no answer, which differs from a failed command.
  return std::nullopt;
}

CommandHandler command_handler(App& app) {
  // The handler captures app by reference, so App must outlive it.
  return [&app](std::string_view name, const json& args) { return dispatch_command(app, name, args); };
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  return names;
}

bool is_dir_valid(const std::string& path) {
  std::error_code error;
  // The error_code overloads keep a missing or unreadable path from throwing; either case answers
  // false.
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return false;
  // is_directory looks the path up again, and a failure of that lookup also answers false.
  return std::filesystem::is_directory(path, error) && !error;
}

}  // namespace vostrel
