/*
 * Builds the engine's shared values with their start-up contents and answers whether the last
 * started recording thread still runs.
 */
#include "state/recording_state.h"

namespace vostrel {

RecordingState::RecordingState()
    : mic_muted(make_flag(false)),
      desktop_muted(make_flag(false)),
      active_mic(make_name()),
      mic_changed(make_flag(false)),
      active_sys_audio(make_name()),
      sys_audio_changed(make_flag(false)),
      mic_volume(make_gain(1.0f)),
      sys_volume(make_gain(1.0f)) {}

bool recording_running(RecordingState& state) {
  std::lock_guard lock(state.recording_thread.mutex);
  // An empty slot counts as not running.
  return state.recording_thread.content && !state.recording_thread.content->finished();
}

}  // namespace vostrel
