#pragma once

// The microphone and system-audio threads of a recording: each keeps one
// capture stream open, polls every 50 ms and reopens its device when the
// user picks another one (or, for the system audio while no device is
// chosen, when the system's default output device changes).

#include <chrono>
#include <functional>
#include <memory>

#include "platform/audio_host.h"
#include "platform/clock.h"
#include "recorder/thread_args.h"

namespace vostrel {

inline constexpr std::chrono::milliseconds DEVICE_POLL_INTERVAL{50};
inline constexpr std::chrono::milliseconds DEVICE_REOPEN_DELAY{80};
inline constexpr int DEFAULT_DEVICE_CHECK_ROUNDS = 20;

// Thread bodies; return once the stop flag is seen, with the stream closed.
// They never throw.
void mic_thread_main(MicThreadArgs args, AudioHost& host, Clock& clock);
void sys_audio_thread_main(SysAudioThreadArgs args, AudioHost& host, Clock& clock);

// The pipeline's seams, bound to a host and a clock that outlive every
// recording.
std::function<void(MicThreadArgs)> bind_mic_thread(AudioHost& host, Clock& clock);
std::function<void(SysAudioThreadArgs)> bind_sys_audio_thread(AudioHost& host, Clock& clock);
std::function<std::unique_ptr<RecordingStream>()> bind_keepalive_stream(AudioHost& host);

}  // namespace vostrel
