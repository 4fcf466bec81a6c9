// What the PulseAudio host costs on the calling thread: the page's device
// queries (UI thread), the default-output check of the system-audio thread
// (once a second) and a stream's open and close (each reopen). Needs a
// server: run under `source scripts/lib.sh; source scripts/test-env.sh;
// start_test_pulse`, or against the session's own server.

#include <benchmark/benchmark.h>

#include "platform/linux/pulse/audio_host_pulse.h"
#include "recorder/audio_queries.h"
#include "recorder/audio_streams.h"

namespace vostrel {
namespace {

AudioHost& host() {
  static auto instance = make_pulse_audio_host();
  return *instance;
}

void BM_GetMicrophones(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(get_microphones(host()));
}
BENCHMARK(BM_GetMicrophones)->Unit(benchmark::kMillisecond);

void BM_CheckAudioDevices(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check_audio_devices(host()));
}
BENCHMARK(BM_CheckAudioDevices)->Unit(benchmark::kMillisecond);

void BM_DefaultOutputDevice(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host().default_output_device());
}
BENCHMARK(BM_DefaultOutputDevice)->Unit(benchmark::kMillisecond);

void BM_OpenAndCloseMicStream(benchmark::State& state) {
  auto [tx, rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  const SharedFlag muted = make_flag();
  for (auto _ : state) {
    MicStream mic = open_mic_stream(host(), tx, muted, std::nullopt);
    if (!mic.stream) {
      state.SkipWithError("no microphone");
      break;
    }
    mic.stream->close();
  }
}
BENCHMARK(BM_OpenAndCloseMicStream)->Unit(benchmark::kMillisecond);

void BM_OpenPlayAndCloseLoopback(benchmark::State& state) {
  auto [tx, rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  const SharedFlag muted = make_flag();
  for (auto _ : state) {
    LoopbackStream loopback = open_loopback_stream(host(), tx, muted, std::nullopt);
    if (!loopback.stream) {
      state.SkipWithError("no output device");
      break;
    }
    (void)loopback.stream->play();
    loopback.stream->close();
  }
}
BENCHMARK(BM_OpenPlayAndCloseLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vostrel

BENCHMARK_MAIN();
