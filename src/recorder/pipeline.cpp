#include "recorder/pipeline.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/diagnostics.h"
#include "state/recording_thread.h"

namespace vostrel {
namespace {

// Starts `body(args)` on a new thread. No exception leaves the thread.
template <typename Args>
Result<std::thread> start_named_thread(const std::function<void(Args)>& body, Args args, const char* name) {
  Result<std::thread> thread = start_thread([body, name, args = std::move(args)]() mutable {
    try {
      body(std::move(args));
    } catch (const std::exception& error) {
      diag_line(std::string(name) + " failed: " + error.what());
    } catch (...) {
      diag_line(std::string(name) + " failed");
    }
  });
  if (!thread) return fail("Failed to start " + std::string(name) + ": " + thread.error());
  return thread;
}

void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// The audio side of one recording. Destroying it (any exit of
// run_recording) raises stop, closes the keep-alive and joins the threads.
struct AudioSide {
  explicit AudioSide(SharedFlag stop_flag) : stop(std::move(stop_flag)) {}
  AudioSide(const AudioSide&) = delete;
  AudioSide& operator=(const AudioSide&) = delete;
  ~AudioSide() {
    store_flag(stop, true);
    stop_and_join();
  }

  // Keep-alive first, then the microphone, system-audio and mixer threads.
  void stop_and_join() {
    keepalive.reset();
    join(mic_thread);
    join(sys_audio_thread);
    join(mixer_thread);
  }

  SharedFlag stop;
  std::unique_ptr<RecordingStream> keepalive;
  std::thread mic_thread;
  std::thread sys_audio_thread;
  std::thread mixer_thread;
};

// The capture thread of one recording. Destroying it (any exit of
// run_recording) raises stop and joins the thread, which ends within about
// one frame of the capture once it sees stop.
struct CaptureSide {
  explicit CaptureSide(SharedFlag stop_flag) : stop(std::move(stop_flag)) {}
  CaptureSide(const CaptureSide&) = delete;
  CaptureSide& operator=(const CaptureSide&) = delete;
  ~CaptureSide() {
    store_flag(stop, true);
    join(thread);
  }

  SharedFlag stop;
  std::thread thread;
};

// Runs one step of the writing or of the shutdown. An exception becomes the
// recording's error (the first one is kept) and the shutdown goes on, so
// what was written is still finalized.
template <typename Step>
void guarded(std::optional<std::string>& error, Step&& step) {
  try {
    step();
  } catch (const std::exception& thrown) {
    if (!error) error = std::string("Recording failed: ") + thrown.what();
  } catch (...) {
    if (!error) error = "Recording failed";
  }
}

// The start instant: the grab instant of the capture's second frame, when
// it comes within a frame interval, so that the capture grabs on the slots
// of the track's grid (its first grab is slow, and its schedule starts
// from it). A picture's slot is the one nearest its grab instant: grabbed
// half a slot off the grid, every picture lay up to half a frame off its
// time. Without that frame, now.
std::chrono::nanoseconds start_on_the_capture_phase(Clock& clock, const GrabTimes& grabs,
                                                    std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds now = clock.now();
  if (grabs.frames.load() == 0) return now;
  const std::chrono::nanoseconds until = now + interval + std::chrono::milliseconds(5);
  while (grabs.frames.load() < 2 && now < until) {
    clock.sleep_for(std::chrono::milliseconds(1));
    now = clock.now();
  }
  if (grabs.frames.load() < 2) return now;
  const std::chrono::nanoseconds grabbed(grabs.newest.load());
  return grabbed <= now ? grabbed : now;
}

std::string step_error(const char* step, const PlatformError& error) {
  return step + error.debug_form();
}

Status run_recording_unguarded(const RecordingBackends& backends, RecordingInputs& in) {
  // Declared first so that it is destroyed last: on every exit, an
  // exception included, stop is raised and the audio threads have ended
  // before run_recording returns.
  AudioSide audio(in.stop);
  CaptureSide capture(in.stop);
  // A failed step raises stop, closes the keep-alive and joins the audio
  // threads before the rest of the set-up state is released.
  auto setup_failed = [&audio](std::string text) -> Status {
    store_flag(audio.stop, true);
    audio.stop_and_join();
    return fail(std::move(text));
  };

  auto [mic_tx, mic_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  SharedFlag mic_active = make_flag(false);
  SharedLatency mic_latency = make_latency();
  in.active_mic->set(in.mic_name);
  in.active_sys_audio->set(in.sys_audio_name);

  Result<std::thread> mic = start_named_thread(
      backends.mic_thread_main,
      MicThreadArgs{mic_tx, in.mic_muted, in.active_mic, mic_active, in.stop, in.mic_changed, mic_latency},
      "mic thread");
  if (!mic) return setup_failed(mic.take_error());
  audio.mic_thread = std::move(*mic);

  try {
    audio.keepalive = backends.open_keepalive_stream();
  } catch (const std::exception&) {
    audio.keepalive.reset();  // the recording goes on without it
  }

  auto [sys_tx, sys_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  Result<std::thread> sys = start_named_thread(
      backends.sys_audio_thread_main,
      SysAudioThreadArgs{sys_tx, in.desktop_muted, in.active_sys_audio, in.stop, in.sys_audio_changed},
      "system audio thread");
  if (!sys) return setup_failed(sys.take_error());
  audio.sys_audio_thread = std::move(*sys);

  auto opened = backends.open_sink(in.output_file);
  if (!opened) return setup_failed(step_error("SinkWriter: ", opened.error()));
  std::unique_ptr<MediaSink> sink = std::move(*opened);

  if (SinkStatus s = sink->add_video_stream({in.target_width, in.target_height, in.fps, in.bitrate}); !s) {
    return setup_failed(step_error("AddStream video: ", s.error()));
  }
  if (SinkStatus s = sink->set_video_input({in.source_width, in.source_height, in.fps}); !s) {
    return setup_failed(step_error("SetInputMediaType video: ", s.error()));
  }
  if (SinkStatus s = sink->add_audio_stream(AudioOutputType{}); !s) {
    return setup_failed(step_error("AddStream audio: ", s.error()));
  }
  if (SinkStatus s = sink->set_audio_input(AudioInputType{}); !s) {
    return setup_failed(step_error("SetInputMediaType audio: ", s.error()));
  }
  if (SinkStatus s = sink->begin_writing(); !s) return setup_failed(step_error("BeginWriting: ", s.error()));

  auto ring = std::make_shared<TextureRing>(in.source_width, in.source_height, backends.frame_memory);
  auto [slot_tx, slot_rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  auto grabs = std::make_shared<GrabTimes>();
  Result<std::thread> capture_thread = backends.start_capture(
      in.monitor_id, in.fps, FrameHandlerFlags{slot_tx, in.stop, ring, &backends.clock, grabs});
  if (!capture_thread) return setup_failed(capture_thread.take_error());
  capture.thread = std::move(*capture_thread);
  // Only the capture's frame handler sends frame indices.
  slot_tx = FrameSlotSender();

  // Start of writing.
  const std::chrono::nanoseconds interval = frame_interval(in.fps);
  const std::chrono::nanoseconds start = start_on_the_capture_phase(backends.clock, *grabs, interval);
  auto [packet_tx, packet_rx] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
  Result<std::thread> mixer =
      start_named_thread(backends.mixer_thread_main,
                   MixerArgs{std::move(mic_rx), std::move(sys_rx), packet_tx, start, mic_active, in.stop,
                             in.mic_volume, in.sys_volume, AUDIO_SAMPLE_RATE, AUDIO_CHANNELS, mic_latency},
                   "mixer thread");
  if (mixer) {
    audio.mixer_thread = std::move(*mixer);
  } else {
    diag_line(mixer.error());  // the recording goes on with video only
  }
  packet_tx = AudioPacketSender();

  // The loop's own end (a write error the file cannot take), or an
  // exception in the loop or the shutdown; a failed finalization wins.
  std::optional<std::string> error;
  bool file_full = false;
  guarded(error, [&] {
    error = run_writing_loop(
        WritingSession{backends.clock, *sink, *ring, slot_rx, packet_rx, in.stop, start, interval, in.fps});
    file_full = error.has_value();
  });

  // Shutdown: stop (also after an early end of the loop), keep-alive, joins
  // of the audio threads and of the capture, drain, finalize.
  store_flag(in.stop, true);
  guarded(error, [&] { audio.stop_and_join(); });
  guarded(error, [&] { join(capture.thread); });
  // A file that takes nothing more gets no drain: each packet would fail.
  if (!file_full) guarded(error, [&] { drain_audio_at_shutdown(*sink, packet_rx); });
  std::optional<std::string> finalize_error;
  guarded(finalize_error, [&] {
    if (SinkStatus finalized = sink->finalize(); !finalized) {
      const std::string debug = finalized.error().debug_form();
      diag_line("CRITICAL: sink.Finalize() failed: " + debug + " - MP4 may be corrupted!");
      finalize_error = "MP4 finalization failed (disk full?): " + debug;
    }
  });
  if (finalize_error) return fail(std::move(*finalize_error));
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

Status run_recording(const RecordingBackends& backends, RecordingInputs inputs) {
  try {
    return run_recording_unguarded(backends, inputs);
  } catch (const std::exception& error) {
    return fail(std::string("Recording failed: ") + error.what());
  } catch (...) {
    return fail("Recording failed");
  }
}

RunRecording make_run_recording(RecordingBackends backends) {
  return [backends = std::move(backends)](RecordingInputs inputs) {
    return run_recording(backends, std::move(inputs));
  };
}

}  // namespace vostrel
