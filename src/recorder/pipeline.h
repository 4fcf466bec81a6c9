#pragma once

// run_recording: the set-up of one recording, its writing loop and the
// shutdown that finalizes the file, all on the recording thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/media_sink.h"
#include "platform/result.h"
#include "recorder/audio_types.h"
#include "recorder/recording_backends.h"
#include "recorder/recording_params.h"
#include "recorder/texture_ring.h"
#include "state/shared_values.h"

namespace vostrel {

// The set-up, writing loop and finalization of one recording, on the
// calling (recording) thread. Returns when the file is finalized after the
// stop flag was raised, after a write error that ends the writing (the file
// is finalized as far as it can be, and the error answered), or at the
// first failing set-up step. An exception in the loop, the drain or the
// shutdown still finalizes what was written and is answered as an error.
// Every thread the recording started has ended when it returns. Never throws.
Status run_recording(const RecordingBackends& backends, RecordingInputs inputs);

// run_recording bound to `backends`, for the recording thread. The clock
// that `backends` refers to must outlive every call.
RunRecording make_run_recording(RecordingBackends backends);

// Time between two ticks: 1 s for 0 or 1 fps, else 1 s / fps in whole
// nanoseconds (30 -> 33,333,333 ns).
std::chrono::nanoseconds frame_interval(uint32_t fps);

// What the writing loop works on; everything is owned by run_recording.
struct WritingSession {
  Clock& clock;
  MediaSink& sink;
  TextureRing& ring;
  FrameSlotReceiver& frame_slots;
  AudioPacketReceiver& audio_packets;
  const SharedFlag& stop;
  std::chrono::nanoseconds start;  // the start instant
  std::chrono::nanoseconds interval;
  uint32_t fps;  // of the track's grid of frame slots
};

// Ticks until `stop` is seen at the top of a tick. A new picture goes into
// the grid slot of its grab instant, the held one into the slot that has
// just passed (see VideoGrid). Write failures give one
// diagnostic line each; one that means the file can take nothing more
// (ends_writing) ends the loop at once and is answered as that line.
std::optional<std::string> run_writing_loop(const WritingSession& session);

// Writes every packet still queued after the mixer has ended; stops at a
// write error that ends the writing.
void drain_audio_at_shutdown(MediaSink& sink, AudioPacketReceiver& audio_packets);

}  // namespace vostrel
