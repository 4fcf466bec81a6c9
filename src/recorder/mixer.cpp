#include "recorder/mixer.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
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

// What one cycle took from a queue.
struct Gathered {
  bool any = false;
  // When the newest sample was captured, in 100-ns units since the start
  // instant; none when its device could not tell.
  std::optional<int64_t> ends_at;
};

// Appends every waiting block.
template <typename Queue>
Gathered gather(Queue& rx, std::vector<float>& into, std::chrono::nanoseconds start) {
  Gathered gathered;
  for (const AudioBlock& block : rx.drain()) {
    into.insert(into.end(), block.samples.begin(), block.samples.end());
    gathered.any = true;
    gathered.ends_at.reset();
    if (block.ends_at) gathered.ends_at = (*block.ends_at - start).count() / 100;
  }
  return gathered;
}

// A block that began well before the start instant holds audio from before
// the recording (a device that hands over seconds at once delivers its
// first block so): its head is dropped, as the audio that waited at the
// start is. Answers the samples left to mix.
size_t without_head_before_start(std::vector<float>& samples, size_t n, int64_t mixed_at,
                                 const MixerArgs& args) {
  if (args.channels == 0 || args.sample_rate == 0) return n;
  const int64_t tolerance = std::chrono::duration_cast<std::chrono::nanoseconds>(PRE_START_TOLERANCE).count() / 100;
  const auto since_start_frames = static_cast<size_t>(std::max<int64_t>(mixed_at + tolerance, 0) *
                                                      int64_t{args.sample_rate} / 10'000'000);
  const size_t frames = n / args.channels;
  if (frames <= since_start_frames) return n;
  const size_t head = (frames - since_start_frames) * args.channels;
  drop_oldest(samples, std::min(head, samples.size()));
  return n - head;
}

void run_mixer(MixerArgs& args, Clock& clock) {
  discard_waiting(args.mic_rx);
  discard_waiting(args.sys_rx);

  std::vector<float> backlog;
  backlog.reserve(SYS_BACKLOG_CAPACITY);
  float hold = 0.0f;
  std::vector<float> mic;
  BacklogDriftCorrector drift;

  // Each packet waits one cycle before it is sent. A device that hands
  // over seconds at once does so in several buffers, which may straddle two
  // cycles: stamped apart, the first part would look like the newest audio
  // and the rest like audio from before it (and the sink would cut it). A
  // burst (more than BURST_CYCLES cycles' worth) joins the waiting packet,
  // and the two are stamped together by the burst's end.
  std::optional<AudioPacket> waiting;
  auto send_waiting = [&]() -> bool {
    if (!waiting) return true;
    const SendResult sent = args.packet_tx.try_send(std::move(*waiting));
    waiting.reset();
    return sent != SendResult::disconnected;
  };
  const int64_t burst_duration = BURST_CYCLES * std::chrono::nanoseconds(MIX_PERIOD).count() / 100;
  // A packet of mixed samples, stamped by the time of its first sample;
  // `held_back` samples of the microphone, newer than these, still wait.
  auto packet_of = [&](std::vector<float> samples, int64_t mixed_at, size_t held_back = 0) {
    AudioPacket packet;
    packet.duration = packet_duration(samples.size(), args.channels, args.sample_rate);
    packet.timestamp =
        first_sample_time(mixed_at, packet.duration, packet_duration(held_back, args.channels, args.sample_rate));
    packet.samples = std::move(samples);
    return packet;
  };
  const int64_t sys_wait = std::chrono::nanoseconds(SYS_AUDIO_WAIT).count() / 100;
  std::optional<int64_t> sys_arrived_at;  // the last cycle that brought system audio
  // When the microphone audio not mixed yet arrived: (cycle, samples), oldest first.
  std::deque<std::pair<int64_t, size_t>> mic_arrivals;
  auto consume_arrivals = [&mic_arrivals](size_t samples) {
    while (samples > 0 && !mic_arrivals.empty()) {
      const size_t used = std::min(samples, mic_arrivals.front().second);
      mic_arrivals.front().second -= used;
      samples -= used;
      if (mic_arrivals.front().second == 0) mic_arrivals.pop_front();
    }
  };
  int64_t mic_end_at = 0;             // when the newest microphone sample was captured (or arrived)
  bool mic_timed = false;             // mic_end_at is a capture instant
  std::optional<int64_t> sys_end_at;  // when the newest system sample was captured
  const int64_t stall_gap = std::chrono::nanoseconds(MIX_PERIOD + STALL_GAP).count() / 100;
  const int64_t stall_settle = std::chrono::nanoseconds(STALL_SETTLE).count() / 100;
  int64_t last_cycle_at = -1;  // when the cycle before gathered
  int64_t settle_until = -1;   // after a stall: mixing waits until then

  for (;;) {
    clock.sleep_for(MIX_PERIOD);
    const bool mic_active = load_flag(args.mic_active);
    const bool stopping = load_flag(args.stop);
    // Microphone audio not mixed yet waits here across cycles only while a
    // microphone stream sets the length.
    if (!mic_active) {
      mic.clear();
      mic_arrivals.clear();
    }
    const size_t mic_before = mic.size();
    const Gathered mic_in = gather(args.mic_rx, mic, args.start);
    const Gathered sys_in = gather(args.sys_rx, backlog, args.start);
    const int64_t mixed_at = (clock.now() - args.start).count() / 100;
    if (sys_in.any) {
      sys_arrived_at = mixed_at;
      sys_end_at = sys_in.ends_at;
    }
    if (mic.size() > mic_before) mic_arrivals.emplace_back(mixed_at, mic.size() - mic_before);
    // The newest microphone sample ends when it was captured (when it
    // arrived, if the device cannot tell): audio that waited for the system
    // sound is stamped from then, not from this cycle. Without a microphone
    // the system sound's newest sample sets it.
    if (mic_in.any) {
      mic_end_at = mic_in.ends_at.value_or(mixed_at);
      mic_timed = mic_in.ends_at.has_value();
    } else if (!mic_active) {
      mic_end_at = sys_in.any ? sys_in.ends_at.value_or(mixed_at) : mixed_at;
      mic_timed = false;
    }
    if (last_cycle_at >= 0 && mixed_at - last_cycle_at > stall_gap) settle_until = mixed_at + stall_settle;
    last_cycle_at = mixed_at;
    bool settling = false, settled = false;
    if (settle_until >= 0) {
      settling = mixed_at < settle_until && !stopping;
      settled = !settling;
      if (settled) {
        settle_until = -1;
        if (!mic_timed) mic_end_at = mixed_at;
      }
    }

    size_t n = 0;
    if (settling) {
      // Gathering what the devices kept while the process was stopped.
    } else if (settled && mic_active && args.channels > 0) {
      // Both sources end now: the system sound is cut or padded at its head
      // to the microphone's length, whatever either device lost meanwhile.
      n = mic.size() - mic.size() % args.channels;
      if (backlog.size() > n) {
        drop_oldest(backlog, backlog.size() - n);
      } else {
        backlog.insert(backlog.begin(), n - backlog.size(), 0.0f);
      }
    } else if (mic_active) {
      n = mic.size();
      // A microphone that is open but silent: keep only the newest second
      // beyond what the microphone holds back itself, so the system sound of
      // a burst still to come is there to mix with it.
      const size_t backlog_limit =
          backlog_limit_samples(args.mic_latency->load(), args.sample_rate, args.channels);
      if (n == 0 && backlog.size() > backlog_limit) drop_oldest(backlog, backlog.size() - backlog_limit);
    } else {
      n = backlog.size();
    }

    if (n > 0) {
      const size_t before_cut = n;
      n = without_head_before_start(mic_active ? mic : backlog, n, mixed_at, args);
      if (mic_active) consume_arrivals(before_cut - n);
    }

    if (mic_active && n > 0 && args.channels > 0 && !settled) {
      if (const size_t jump = drift.take_jump()) drop_oldest(backlog, std::min(jump * args.channels, backlog.size()));
      // Microphone audio beyond the system sound waits for it while the
      // system sound keeps coming, each sample at most SYS_AUDIO_WAIT after
      // it arrived; then the hold value fills in (the system sound lost that
      // time).
      const bool sys_delivering = sys_arrived_at && mixed_at - *sys_arrived_at < sys_wait;
      if (n > backlog.size() && sys_delivering && !stopping && !mic_arrivals.empty()) {
        // Of the audio beyond the backlog, what arrived too long ago is mixed anyway.
        size_t due = 0;
        for (const auto& [arrived, samples] : mic_arrivals) {
          if (mixed_at - arrived < sys_wait) break;
          due += samples;
        }
        n = std::min(n, std::max(due, backlog.size() - backlog.size() % args.channels));
      }
    }

    if (n > 0) {
      // While the microphone sets the length, a system device that runs
      // faster than it leaves a growing backlog: take it up smoothly.
      std::span<const float> sys = backlog;
      std::vector<float> squeezed;
      size_t take = n;
      if (mic_active && args.channels > 0 && !settled) {
        const size_t channels = args.channels;
        // With both capture instants known, the system frames newer than
        // the mixed microphone audio are told apart from the lag.
        std::optional<int64_t> newer;
        if (mic_timed && sys_end_at) {
          const int64_t mixed_end = mic_end_at - packet_duration(mic.size() - std::min(n, mic.size()),
                                                                 args.channels, args.sample_rate);
          newer = (*sys_end_at - mixed_end) * int64_t{args.sample_rate} / 10'000'000;
        }
        take = drift.frames_to_take(backlog.size() / channels, n / channels, newer) * channels + n % channels;
        if (take > n) {
          squeezed = resize_frames(backlog, take / channels, n / channels, channels);
          sys = squeezed;
        }
      }
      std::vector<float> mixed =
          mix_block(mic, sys, hold, load_gain(args.mic_volume), load_gain(args.sys_volume), n);
      drop_oldest(backlog, std::min(take, backlog.size()));
      size_t held_back = 0;
      if (mic_active) {
        drop_oldest(mic, std::min(n, mic.size()));
        consume_arrivals(n);
        held_back = mic.size();
      } else {
        mic.clear();
      }
      AudioPacket packet = packet_of(std::move(mixed), mic_end_at, held_back);
      // What a stall left is a time line of its own: it joins nothing from before.
      if (waiting && packet.duration > burst_duration && !settled) {
        waiting->samples.insert(waiting->samples.end(), packet.samples.begin(), packet.samples.end());
        waiting = packet_of(std::move(waiting->samples), mic_end_at, held_back);
      } else {
        if (!send_waiting()) return;
        waiting = std::move(packet);
      }
    } else if (!send_waiting()) {
      return;
    }

    if (stopping) {
      if (!send_waiting()) return;
      // A microphone that holds its audio back leaves the system sound of
      // its last block waiting here, though that was delivered in time (a
      // fixed-latency source: up to its whole latency). It goes out with
      // silence where the block, still inside the device, would have been.
      if (mic_active && args.mic_latency->load() > 0 && !backlog.empty()) {
        std::vector<float> mixed = mix_block({}, backlog, hold, 0.0f, load_gain(args.sys_volume), backlog.size());
        (void)args.packet_tx.try_send(packet_of(std::move(mixed), sys_end_at.value_or(mixed_at)));
      }
      return;
    }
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

size_t backlog_limit_samples(int64_t mic_latency_us, uint32_t sample_rate, uint32_t channels) {
  const int64_t latency = std::clamp<int64_t>(mic_latency_us, 0, MAX_HONOURED_LATENCY_US);
  const int64_t frames = int64_t{sample_rate} + latency * sample_rate / 1'000'000;
  return static_cast<size_t>(frames) * channels;
}

int64_t first_sample_time(int64_t mixed_at, int64_t duration, int64_t held_back) {
  return std::max<int64_t>(mixed_at - held_back - duration, 0);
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
