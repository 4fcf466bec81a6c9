#pragma once

// What start_recording hands to a new recording.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_emitter.h"
#include "platform/result.h"
#include "state/shared_values.h"

namespace vostrel {

// The arguments of start_recording, by their page keys.
struct StartRecordingArgs {
  uint32_t fps = 30;
  uint32_t bitrate = 0;
  std::optional<std::string> mic_name;        // micName; none = system default
  uint32_t target_height = 0;                 // targetHeight; 0 = source height
  std::optional<std::string> save_dir;        // saveDir; none or "" = default folder
  std::optional<uint32_t> monitor_id;         // monitorId; none = first display
  std::optional<std::string> sys_audio_name;  // sysAudioName; none = system default
};

// The inputs of run_recording, in the order the recording thread passes them.
struct RecordingInputs {
  SharedFlag stop;  // this recording's own stop flag
  SharedFlag mic_muted;
  SharedFlag desktop_muted;
  std::string output_path;            // the text that start_recording answers
  std::filesystem::path output_file;  // the native path the sink opens
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  uint32_t fps = 1;
  uint32_t bitrate = 0;
  std::optional<std::string> mic_name;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  std::optional<uint32_t> monitor_id;
  SharedFlag mic_changed;
  SharedName active_mic;
  std::optional<std::string> sys_audio_name;
  SharedName active_sys_audio;
  SharedFlag sys_audio_changed;
  SharedGain mic_volume;
  SharedGain sys_volume;
};

struct RecordingParams {
  // Kept by the recording thread for "recording-error"; not passed on.
  std::shared_ptr<EventEmitter> app;
  RecordingInputs inputs;
};

// The body of one recording: set-up, writing loop and finalization. Returns
// only when the recording is over; an error text when it failed.
using RunRecording = std::function<Status(RecordingInputs inputs)>;

}  // namespace vostrel
