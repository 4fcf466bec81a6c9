#pragma once

// The recording commands of the dispatcher, served by the recording engine:
// RecordingState and the recorder's commands and queries.

#include "lib/recorder_commands.h"
#include "platform/audio_host.h"
#include "recorder/recording_commands.h"

namespace vostrel {

class EngineRecorder final : public RecorderCommands {
 public:
  // Both must outlive the recorder; `env.state` is the managed RecordingState.
  EngineRecorder(RecorderEnv env, AudioHost& audio_host) : env_(std::move(env)), audio_host_(audio_host) {}

  Result<std::string> start_recording(const StartRecordingArgs& args) override;
  void stop_recording() override;
  void update_active_mic(std::optional<std::string> name) override;
  void update_active_sys_audio(std::optional<std::string> name) override;
  void set_mic_muted(bool muted) override;
  void set_desktop_muted(bool muted) override;
  void set_mic_volume(float volume) override;
  void set_sys_volume(float volume) override;
  Result<ordered_json> get_monitors() override;
  ordered_json get_microphones() override;
  ordered_json get_output_devices() override;
  ordered_json check_audio_devices() override;

 private:
  RecorderEnv env_;
  AudioHost& audio_host_;
};

}  // namespace vostrel
