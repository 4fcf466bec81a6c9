#pragma once

// The front door of the recording engine: the commands that start and stop
// a recording and choose its devices, and the body of the recording thread.
// The commands run on the UI thread, one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/event_emitter.h"
#include "platform/known_folders.h"
#include "platform/result.h"
#include "recorder/recording_params.h"
#include "state/recording_state.h"
#include "state/recording_thread.h"

namespace vostrel {

// The folder inside the user's Videos folder that recordings go to.
inline constexpr std::string_view VIDEO_SUBFOLDER = "Vostrel";

// What the recording commands reach through the application: its state,
// the platform services, the event emitter that the recording thread keeps,
// and the recording pipeline. The services must outlive the commands; the
// emitter and the pipeline are copied into each recording thread.
struct RecorderEnv {
  RecordingState& state;
  KnownFolders& known_folders;
  Displays& displays;
  Clock& clock;
  std::shared_ptr<EventEmitter> app;
  RunRecording run_recording;
  SpawnThread spawn_thread = {};  // empty: std::thread
};

struct EncodedSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const EncodedSize&) const = default;
};

// The size the video is encoded at: never taller than the source, the
// source's aspect ratio kept, both sides even.
EncodedSize encoded_size(uint32_t source_width, uint32_t source_height, uint32_t target_height);

// The user's Videos folder joined with VIDEO_SUBFOLDER ("/" between them
// unless the folder ends with one); nothing when there is no Videos folder.
std::optional<std::filesystem::path> default_recording_folder(const KnownFolders& known_folders);

// The frame rate a recording runs at: at least 1.
inline uint32_t effective_fps(uint32_t fps) {
  return fps < 1 ? 1 : fps;
}

// "Capture error: " followed by the screenshot's error text.
std::string fmt_capture_error(std::string_view error);

// Chooses the folder and file, probes the display's size and starts the
// recording thread; answers the output file's path as text. Blocks for one
// display enumeration and one screenshot. UI thread.
Result<std::string> start_recording(const RecorderEnv& app, const StartRecordingArgs& args);

// Raises the stop flag of the running recording and waits until its thread
// has finalized the file. Never fails; does nothing when nothing runs. UI thread.
void stop_recording(const RecorderEnv& app);

// Replace the chosen device name (absent = system default) and raise the
// matching changed flag, so a running recording reopens the device. UI thread.
void update_active_mic(const RecorderEnv& app, std::optional<std::string> mic_name);
void update_active_sys_audio(const RecorderEnv& app, std::optional<std::string> sys_audio_name);

// The whole body of a recording thread: runs the pipeline and reports its
// failure on stderr and as "recording-error" to every page. Never throws.
void recording_thread_main(RecordingParams params, const RunRecording& run_recording);

}  // namespace vostrel
