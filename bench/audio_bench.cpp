// Speed of the audio path: the resampler alone, a data callback at a
// device's usual 10 ms buffers, mix_block, and whole mixer cycles.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "recorder/audio_input.h"
#include "recorder/mixer.h"
#include "recorder/resampler.h"

namespace vostrel {
namespace {

std::vector<float> noise(size_t count) {
  std::vector<float> out(count);
  uint32_t seed = 12345;
  for (float& x : out) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  return out;
}

// Input frames per second through one stereo resampler; "realtime" is how
// many seconds of device audio one second of one core converts.
void BM_ResamplerStereo(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  auto built = Resampler::create(rate, 48000, 2);
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  Resampler& resampler = *built;
  const std::vector<float> left = noise(RESAMPLER_CHUNK_FRAMES), right = noise(RESAMPLER_CHUNK_FRAMES);
  std::vector<float> out_left(resampler.max_output_frames()), out_right(resampler.max_output_frames());
  const std::span<const float> input[2] = {left, right};
  const std::span<float> output[2] = {out_left, out_right};
  for (auto _ : state) {
    auto n = resampler.process(input, output);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations()) * RESAMPLER_CHUNK_FRAMES;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResamplerStereo)->Arg(44100)->Arg(32000)->Arg(96000)->Arg(16000)->Arg(44101);

// The whole microphone callback for 10 ms buffers of a stereo 44100 Hz
// device: conversion, chunking, resampling, blocks into the queue.
void BM_MicCallback44100(benchmark::State& state) {
  auto [tx, rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  AudioInputState input(tx, make_flag(false), 2, 44100);
  const std::vector<float> buffer = noise(441 * 2);
  for (auto _ : state) {
    mic_data_callback(input, buffer);
    benchmark::DoNotOptimize(rx.drain());
  }
  const double frames = static_cast<double>(state.iterations()) * 441;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["realtime"] = benchmark::Counter(frames / 44100, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MicCallback44100);

void BM_MixBlock10ms(benchmark::State& state) {
  const std::vector<float> mic = noise(960), backlog = noise(900);
  float hold = 0.0f;
  for (auto _ : state) {
    auto out = mix_block(mic, backlog, hold, 0.8f, 1.2f, 960);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(BM_MixBlock10ms);

// A clock whose sleeps feed one 10 ms block into each input queue, take
// the packets out and stop the mixer after `cycles` cycles.
class FeedingClock final : public Clock {
 public:
  FeedingClock(AudioBlockSender mic, AudioBlockSender sys, AudioPacketReceiver& packets, SharedFlag stop,
               int cycles)
      : mic_(std::move(mic)),
        sys_(std::move(sys)),
        packets_(packets),
        stop_(std::move(stop)),
        cycles_(cycles) {}
  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    now_ += duration;
    benchmark::DoNotOptimize(packets_.drain());
    mic_.try_send(AudioBlock{mic_block_});
    sys_.try_send(AudioBlock{sys_block_});
    if (--cycles_ == 0) store_flag(stop_, true);
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

 private:
  AudioBlockSender mic_;
  AudioBlockSender sys_;
  AudioPacketReceiver& packets_;
  SharedFlag stop_;
  int cycles_;
  std::chrono::nanoseconds now_{0};
  const std::vector<float> mic_block_ = noise(960);
  const std::vector<float> sys_block_ = noise(1114);
};

// Whole mixer cycles (gathering, mixing, stamping, sending) with a
// microphone at 48000 Hz and resampled 44100 Hz system audio, without the
// 10 ms sleeps; the time per cycle is the reported time / CYCLES.
void BM_MixerCycles(benchmark::State& state) {
  constexpr int CYCLES = 100;
  for (auto _ : state) {
    auto [mic_tx, mic_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    auto [sys_tx, sys_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    auto [packet_tx, packet_rx] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
    MixerArgs args;
    args.mic_rx = std::move(mic_rx);
    args.sys_rx = std::move(sys_rx);
    args.packet_tx = packet_tx;
    args.mic_active = make_flag(true);
    args.stop = make_flag(false);
    args.mic_volume = make_gain(1.0f);
    args.sys_volume = make_gain(1.0f);
    FeedingClock clock(mic_tx, sys_tx, packet_rx, args.stop, CYCLES);
    mixer_thread_main(std::move(args), clock);
  }
  state.counters["seconds_per_cycle"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * CYCLES,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixerCycles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vostrel

BENCHMARK_MAIN();
