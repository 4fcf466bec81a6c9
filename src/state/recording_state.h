#pragma once

// The recording engine's shared state, created once at start-up and kept
// until the process ends. The eight shared values are never replaced, only
// their contents change, so a running recording sees every later change.
// The two slots tie the running recording to the commands: start_recording
// fills both, stop_recording empties both.

#include <mutex>
#include <optional>

#include "state/recording_thread.h"
#include "state/shared_values.h"

namespace vostrel {

// An optional value under its own lock. Callers lock `mutex` for every
// access to `content`.
template <typename T>
struct LockedSlot {
  std::mutex mutex;
  std::optional<T> content;
};

struct RecordingState {
  // Mute flags false, device names absent (the system defaults), changed
  // flags false, gains 1.0, both slots empty.
  RecordingState();

  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  SharedFlag mic_muted;
  SharedFlag desktop_muted;
  SharedName active_mic;
  SharedFlag mic_changed;
  SharedName active_sys_audio;
  SharedFlag sys_audio_changed;
  SharedGain mic_volume;
  SharedGain sys_volume;
  // The stop flag of the recording last started; its threads poll it.
  LockedSlot<SharedFlag> stop_flag;
  // The handle of the recording thread last started.
  LockedSlot<RecordingThread> recording_thread;
};

// Whether the recording thread last started still runs (one that has ended,
// after a failure too, does not count). Locks the thread slot briefly.
bool recording_running(RecordingState& state);

}  // namespace vostrel
