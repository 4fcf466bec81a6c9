#include "recorder/mixer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "common/audio_clock_follower.h"
#include "common/diagnostics.h"
#include "recorder/backlog_drift.h"

namespace vostrel {
namespace {

float nan_to_zero(float x) {
  return x != x ? 0.0f : x;
}

float clamp_sample(float x) {
  if (x != x) return 0.0f;
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

void drop_oldest(std::vector<float>& samples, size_t count) {
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
}

template <typename Queue>
void discard_waiting(Queue& rx) {
  while (!rx.drain().empty()) {
  }
}

template <typename Queue>
void gather(Queue& rx, std::vector<float>& into) {
  for (const AudioBlock& block : rx.drain()) into.insert(into.end(), block.begin(), block.end());
}

void run_mixer(MixerArgs& args, Clock& clock) {
  discard_waiting(args.mic_rx);
  discard_waiting(args.sys_rx);

  const size_t backlog_limit = size_t{args.sample_rate} * args.channels;
  std::vector<float> backlog;
  backlog.reserve(SYS_BACKLOG_CAPACITY);
  float hold = 0.0f;
  std::vector<float> mic;
  BacklogDriftCorrector drift;

  for (;;) {
    clock.sleep_for(MIX_PERIOD);
    const bool mic_active = load_flag(args.mic_active);
    mic.clear();
    gather(args.mic_rx, mic);
    gather(args.sys_rx, backlog);

    size_t n = 0;
    if (mic_active) {
      n = mic.size();
      // A microphone that is open but silent: keep only the newest second.
      if (n == 0 && backlog.size() > backlog_limit) drop_oldest(backlog, backlog.size() - backlog_limit);
    } else {
      n = backlog.size();
    }

    if (n > 0) {
      // While the microphone sets the length, a system device that runs
      // faster than it leaves a growing backlog: take it up smoothly.
      std::span<const float> sys = backlog;
      std::vector<float> squeezed;
      size_t take = n;
      if (mic_active && args.channels > 0) {
        const size_t channels = args.channels;
        take = drift.frames_to_take(backlog.size() / channels, n / channels) * channels + n % channels;
        if (take > n) {
          squeezed = resize_frames(backlog, take / channels, n / channels, channels);
          sys = squeezed;
        }
      }
      std::vector<float> mixed =
          mix_block(mic, sys, hold, load_gain(args.mic_volume), load_gain(args.sys_volume), n);
      drop_oldest(backlog, std::min(take, backlog.size()));
      AudioPacket packet;
      packet.samples = std::move(mixed);
      packet.duration = packet_duration(n, args.channels, args.sample_rate);
      packet.timestamp = first_sample_time((clock.now() - args.start).count() / 100, packet.duration);
      if (args.packet_tx.try_send(std::move(packet)) == SendResult::disconnected) return;
    }

    if (load_flag(args.stop)) return;
  }
}

}  // namespace

std::vector<float> mix_block(std::span<const float> mic, std::span<const float> backlog, float& hold,
                             float mic_gain, float sys_gain, size_t n) {
  std::vector<float> out(n);
  const size_t real = std::min(n, backlog.size());
  const size_t with_mic = std::min(n, mic.size());
  for (size_t i = 0; i < n; ++i) {
    float sys;
    if (i < real) {
      sys = nan_to_zero(backlog[i]);
    } else {
      sys = hold * HOLD_DECAY;
    }
    hold = sys;
    const float m = i < with_mic ? nan_to_zero(mic[i]) : 0.0f;
    out[i] = clamp_sample(sys * sys_gain + m * mic_gain);
  }
  return out;
}

int64_t first_sample_time(int64_t mixed_at, int64_t duration) {
  return std::max<int64_t>(mixed_at - duration, 0);
}

int64_t packet_duration(size_t samples, uint32_t channels, uint32_t sample_rate) {
  if (channels == 0 || sample_rate == 0) return 0;
  const int64_t frames = static_cast<int64_t>(samples / channels);
  return frames * 10'000'000 / static_cast<int64_t>(sample_rate);
}

void mixer_thread_main(MixerArgs args, Clock& clock) {
  try {
    run_mixer(args, clock);
  } catch (const std::exception& error) {
    diag_line(std::string("Audio mixer stopped: ") + error.what());
  } catch (...) {
    diag_line("Audio mixer stopped");
  }
}

}  // namespace vostrel
