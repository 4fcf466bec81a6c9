#pragma once

// The recording engine's commands as the dispatcher and the quit paths call
// them. The real adapter forwards to RecordingState and the recorder's
// queries; unit tests use a fake.
//
// Threads: every method is called on the UI thread, one at a time.

#include <optional>
#include <string>

#include "common/json.h"
#include "platform/result.h"
#include "recorder/recording_params.h"

namespace vostrel {

class RecorderCommands {
 public:
  virtual ~RecorderCommands() = default;

  // Starts a recording; the output file's path, or the error text ("A
  // recording is already in progress.", "Screen error: …", "No screen found" …).
  virtual Result<std::string> start_recording(const StartRecordingArgs& args) = 0;
  // Stops the running recording and blocks until its file is finalized;
  // returns at once when nothing runs. Never fails.
  virtual void stop_recording() = 0;
  // Replace a device name (none = system default) and raise its changed flag.
  virtual void update_active_mic(std::optional<std::string> name) = 0;
  virtual void update_active_sys_audio(std::optional<std::string> name) = 0;

  // Plain stores into the recording state; never fail.
  virtual void set_mic_muted(bool muted) = 0;
  virtual void set_desktop_muted(bool muted) = 0;
  virtual void set_mic_volume(float volume) = 0;
  virtual void set_sys_volume(float volume) = 0;

  // The MonitorInfo array (keys id, is_primary, width, height, name in that
  // order); fails with "Screen error: " and the enumeration's text.
  virtual Result<ordered_json> get_monitors() = 0;
  // Arrays of device names; never fail.
  virtual ordered_json get_microphones() = 0;
  virtual ordered_json get_output_devices() = 0;
  // {"has_mic", "has_speakers"}; never fails.
  virtual ordered_json check_audio_devices() = 0;
};

}  // namespace vostrel
