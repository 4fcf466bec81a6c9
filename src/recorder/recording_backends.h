#pragma once

// What run_recording calls outside itself: the clock, the media sink, the
// audio threads' bodies, the keep-alive stream and the start of the screen
// capture. The application fills it with the real services; unit tests
// with fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/media_sink.h"
#include "platform/result.h"
#include "recorder/recording_params.h"
#include "recorder/thread_args.h"

namespace vostrel {

struct RecordingBackends {
  // Start instant, video time stamps and the tick sleeps; shared with the
  // mixer through MixerArgs.start.
  Clock& clock;
  // Creates the sink on the output file.
  MediaSinkFactory open_sink;
  // Thread bodies; each returns once it sees the stop flag.
  std::function<void(MicThreadArgs)> mic_thread_main;
  std::function<void(SysAudioThreadArgs)> sys_audio_thread_main;
  std::function<void(MixerArgs)> mixer_thread_main;
  // The silent keep-alive stream; nullptr when none could be opened.
  std::function<std::unique_ptr<RecordingStream>()> open_keepalive_stream;
  // Lists the displays, chooses the one for `monitor_id` and starts the
  // capture thread with a frame handler built from `flags`. Answers that
  // thread, which ends soon after the stop flag is raised and which
  // run_recording joins before it returns (an empty thread when no capture
  // runs). Its error text is reported unchanged.
  std::function<Result<std::thread>(std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags)>
      start_capture;
  // Where the frame ring's pixels are allocated.
  std::pmr::memory_resource* frame_memory = std::pmr::get_default_resource();
};

}  // namespace vostrel
