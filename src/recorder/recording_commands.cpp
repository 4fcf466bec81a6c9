#include "recorder/recording_commands.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "common/json.h"
#include "common/utf8.h"
#include "recorder/capture_start.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;

// Adds 1 and clears the lowest bit; the largest odd 32-bit value, which has
// no even successor in 32 bits, goes down to its even predecessor instead.
uint32_t round_up_even(uint64_t value) {
  const uint64_t even = (value + 1) & ~uint64_t{1};
  constexpr uint64_t max_even = std::numeric_limits<uint32_t>::max() - 1;
  return static_cast<uint32_t>(even > max_even ? max_even : even);
}

// `name` as one more component of `folder`, "/" between them unless the
// folder already ends with one.
fs::path join_path(const fs::path& folder, const std::string& name) {
  std::string joined = folder.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += name;
  return fs::path(std::move(joined));
}

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Result<fs::path> choose_folder(const RecorderEnv& app, const StartRecordingArgs& args) {
  // The page sends "" when no folder has been chosen.
  if (args.save_dir && !args.save_dir->empty()) return fs::path(*args.save_dir);
  std::optional<fs::path> folder = default_recording_folder(app.known_folders);
  if (!folder) return fail("unknown path");
  return *folder;
}

// Any directory entry counts, a dangling link too: the sink would write
// through it.
bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// "Vostrel_<seconds>.mp4" in the folder, or "Vostrel_<seconds>-<n>.mp4"
// with the smallest n that names no existing entry, so that a second start
// within the same second never replaces an earlier recording.
Result<fs::path> choose_output_file(const fs::path& folder, const Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("System clock is before 1970-01-01");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string stem = "Vostrel_" + std::to_string(seconds);
  fs::path file = join_path(folder, stem + ".mp4");
  for (uint64_t n = 1; entry_exists(file); ++n) {
    file = join_path(folder, stem + "-" + std::to_string(n) + ".mp4");
  }
  return file;
}

Result<Display> choose_display(Displays& displays, const std::optional<uint32_t>& monitor_id) {
  Result<std::vector<Display>> listed = displays.enumerate();
  if (!listed) return fail("Screen error: " + listed.error());
  std::vector<Display>& list = listed.value();
  if (list.empty()) return fail("No screen found");
  // The same choice as the capture's, which enumerates again on the recording thread.
  return list[choose_display_index(list, monitor_id)];
}

}  // namespace

std::optional<fs::path> default_recording_folder(const KnownFolders& known_folders) {
  std::optional<fs::path> videos = known_folders.videos_dir();
  if (!videos) return std::nullopt;
  return join_path(*videos, std::string(VIDEO_SUBFOLDER));
}

EncodedSize encoded_size(uint32_t source_width, uint32_t source_height, uint32_t target_height) {
  const uint32_t h = (target_height != 0 && target_height < source_height) ? target_height : source_height;
  uint64_t w = source_width;
  if (h != source_height) {
    // Quotient first, in double, rounded half away from zero; at most the source width.
    const double scaled =
        (static_cast<double>(h) / static_cast<double>(source_height)) * static_cast<double>(source_width);
    w = static_cast<uint64_t>(std::round(scaled));
  }
  return {round_up_even(w), round_up_even(h)};
}

std::string fmt_capture_error(std::string_view error) {
  return "Capture error: " + std::string(error);
}

Result<std::string> start_recording(const RecorderEnv& app, const StartRecordingArgs& args) {
  RecordingState& state = app.state;

  Result<fs::path> folder = choose_folder(app, args);
  if (!folder) return fail(folder.error());
  std::error_code created;
  fs::create_directories(*folder, created);
  if (created) return fail(os_error_text(created));

  if (recording_running(state)) return fail("A recording is already in progress.");

  const uint32_t fps = effective_fps(args.fps);

  Result<fs::path> output_file = choose_output_file(*folder, app.clock);
  if (!output_file) return fail(output_file.error());
  std::string output_path = utf8_lossy(output_file->native());

  Result<Display> display = choose_display(app.displays, args.monitor_id);
  if (!display) return fail(display.error());

  Result<Screenshot> probe = app.displays.screenshot(*display);
  if (!probe) return fail(fmt_capture_error(probe.error()));
  const uint32_t source_width = probe->width;
  const uint32_t source_height = probe->height;
  if (source_width == 0 || source_height == 0) return fail(fmt_capture_error("empty screenshot"));
  const EncodedSize target = encoded_size(source_width, source_height, args.target_height);

  SharedFlag stop = make_flag(false);
  // A device change asked for while no recording ran is dropped: the new
  // recording opens the devices it is given.
  const bool mic_was_changed = app.state.mic_changed->exchange(false);
  const bool sys_was_changed = app.state.sys_audio_changed->exchange(false);

  RecordingParams params;
  params.app = app.app;
  RecordingInputs& in = params.inputs;
  in.stop = stop;
  in.mic_muted = state.mic_muted;
  in.desktop_muted = state.desktop_muted;
  in.output_path = output_path;
  in.output_file = *output_file;
  in.source_width = source_width;
  in.source_height = source_height;
  in.fps = fps;
  in.bitrate = args.bitrate;
  in.mic_name = args.mic_name;
  in.target_width = target.width;
  in.target_height = target.height;
  in.monitor_id = args.monitor_id;
  in.mic_changed = state.mic_changed;
  in.active_mic = state.active_mic;
  in.sys_audio_name = args.sys_audio_name;
  in.active_sys_audio = state.active_sys_audio;
  in.sys_audio_changed = state.sys_audio_changed;
  in.mic_volume = state.mic_volume;
  in.sys_volume = state.sys_volume;

  Result<RecordingThread> thread = RecordingThread::start(
      [params = std::move(params), run = app.run_recording]() mutable {
        recording_thread_main(std::move(params), run);
      },
      app.spawn_thread);
  if (!thread) {
    // Nothing started: leave the state as it was.
    if (mic_was_changed) store_flag(state.mic_changed, true);
    if (sys_was_changed) store_flag(state.sys_audio_changed, true);
    return fail("Failed to start recording thread: " + thread.error());
  }

  {
    std::lock_guard lock(state.stop_flag.mutex);
    state.stop_flag.content = std::move(stop);
  }
  {
    std::lock_guard lock(state.recording_thread.mutex);
    // The older thread has ended (the busy check saw it), so this returns at once.
    if (state.recording_thread.content) state.recording_thread.content->join();
    state.recording_thread.content = std::move(thread).value();
  }
  return output_path;
}

void stop_recording(const RecorderEnv& app) {
  RecordingState& state = app.state;
  {
    std::lock_guard lock(state.stop_flag.mutex);
    std::optional<SharedFlag> flag = std::exchange(state.stop_flag.content, std::nullopt);
    if (flag && *flag) store_flag(*flag, true);
  }
  {
    // Held for the whole wait; the recording thread never takes this lock.
    std::lock_guard lock(state.recording_thread.mutex);
    std::optional<RecordingThread> thread = std::exchange(state.recording_thread.content, std::nullopt);
    if (thread) thread->join();
  }
}

// The name is replaced before the flag is raised (with release order), so a
// thread that sees the flag finds the new name.
void update_active_mic(const RecorderEnv& app, std::optional<std::string> mic_name) {
  app.state.active_mic->set(std::move(mic_name));
  app.state.mic_changed->store(true, std::memory_order_release);
}

void update_active_sys_audio(const RecorderEnv& app, std::optional<std::string> sys_audio_name) {
  app.state.active_sys_audio->set(std::move(sys_audio_name));
  app.state.sys_audio_changed->store(true, std::memory_order_release);
}

void recording_thread_main(RecordingParams params, const RunRecording& run_recording) {
  std::optional<std::string> error;
  try {
    if (!run_recording) {
      error = "no recording pipeline";
    } else if (Status done = run_recording(std::move(params.inputs)); !done) {
      error = done.take_error();
    }
  } catch (const std::exception& thrown) {
    error = thrown.what();
  } catch (...) {
    error = "unknown exception";
  }
  if (!error) return;
  try {
    diag_line("WMF recording error: " + *error);
  } catch (...) {
  }
  try {
    if (params.app) (void)params.app->emit("recording-error", json(*error));
  } catch (...) {
    // A failure to emit is ignored, as an error answer of emit is.
  }
}

}  // namespace vostrel
