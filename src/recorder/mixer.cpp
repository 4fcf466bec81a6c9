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

int64_t in_units(std::chrono::nanoseconds duration) {
  return duration.count() / 100;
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
  // Microphone: how far the streamed blocks' capture instants stepped back
  // (100-ns units, beyond MIC_STEP_LIMIT each).
  int64_t stepped_back = 0;
};

// Appends every waiting block. With `last_end` (the microphone's: the
// instant the block before ended), each block's capture instant is also
// checked against its length.
template <typename Queue>
Gathered gather(Queue& rx, std::vector<float>& into, const MixerArgs& args,
                std::optional<int64_t>* last_end = nullptr) {
  Gathered gathered;
  for (const AudioBlock& block : rx.drain()) {
    into.insert(into.end(), block.samples.begin(), block.samples.end());
    gathered.any = true;
    gathered.ends_at.reset();
    if (block.ends_at) gathered.ends_at = (*block.ends_at - args.start).count() / 100;
    if (!last_end) continue;
    const int64_t length = packet_duration(block.samples.size(), args.channels, args.sample_rate);
    if (gathered.ends_at && *last_end && length < in_units(MIC_STEP_BLOCK_LIMIT)) {
      const int64_t back = **last_end + length - *gathered.ends_at;
      if (back > in_units(MIC_STEP_LIMIT) && back < in_units(MIC_STEP_BLOCK_LIMIT)) gathered.stepped_back += back;
    }
    *last_end = gathered.ends_at;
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

// Audio longer than this that comes in one cycle is a burst (or a part of
// one): a device that hands over seconds at once.
constexpr int64_t BURST = BURST_CYCLES * MIX_PERIOD.count() * 10'000;

// When the microphone audio not mixed yet arrived, oldest first: audio
// beyond the system sound waits for it, each part at most SYS_AUDIO_WAIT
// after its arrival.
class MicArrivals {
 public:
  void add(int64_t at, size_t samples) {
    if (samples > 0) parts_.emplace_back(at, samples);
  }
  // The oldest `samples` were mixed or dropped.
  void consume(size_t samples) {
    while (samples > 0 && !parts_.empty()) {
      const size_t used = std::min(samples, parts_.front().second);
      parts_.front().second -= used;
      samples -= used;
      if (parts_.front().second == 0) parts_.pop_front();
    }
  }
  // Silence put in front of the oldest samples came with them.
  void prepend(size_t samples) {
    if (samples > 0 && !parts_.empty()) parts_.front().second += samples;
  }
  void clear() { parts_.clear(); }
  bool empty() const { return parts_.empty(); }
  // The samples, oldest first, that arrived at least `wait` before `now`.
  size_t due(int64_t now, int64_t wait) const {
    size_t due = 0;
    for (const auto& [arrived, samples] : parts_) {
      if (now - arrived < wait) break;
      due += samples;
    }
    return due;
  }

 private:
  std::deque<std::pair<int64_t, size_t>> parts_;  // (cycle, samples)
};

// Tells a cycle that came more than STALL_GAP after the one before (the
// process was stopped); mixing then waits STALL_SETTLE while the devices
// hand over what they kept, and the cycle after that mixes it as one block.
class StallGate {
 public:
  enum class Phase { running, settling, settled };

  Phase pass(int64_t mixed_at, bool stopping) {
    if (last_cycle_at_ >= 0 && mixed_at - last_cycle_at_ > GAP) settle_until_ = mixed_at + SETTLE;
    last_cycle_at_ = mixed_at;
    if (settle_until_ < 0) return Phase::running;
    if (mixed_at < settle_until_ && !stopping) return Phase::settling;
    settle_until_ = -1;
    return Phase::settled;
  }

 private:
  static constexpr int64_t GAP = (MIX_PERIOD + STALL_GAP).count() * 10'000;
  static constexpr int64_t SETTLE = STALL_SETTLE.count() * 10'000;
  int64_t last_cycle_at_ = -1;  // when the cycle before gathered
  int64_t settle_until_ = -1;   // after a stall: mixing waits until then
};

// Each packet waits one cycle before it is sent. A device that hands over
// seconds at once does so in several buffers, which may straddle two
// cycles: stamped apart, the first part would look like the newest audio
// and the rest like audio from before it (and the sink would cut it). A
// burst (more than BURST_CYCLES cycles' worth) joins the waiting packet,
// and the two are stamped together by the burst's end.
class PacketQueue {
 public:
  PacketQueue(AudioPacketSender& tx, uint32_t channels, uint32_t sample_rate)
      : tx_(tx), channels_(channels), sample_rate_(sample_rate) {}

  // A packet of mixed samples, stamped by the time of its first sample: it
  // ends at `ends_at`, less `held_back` samples of the microphone, newer
  // than these, that still wait.
  AudioPacket packet_of(std::vector<float> samples, int64_t ends_at, size_t held_back = 0) const {
    AudioPacket packet;
    packet.samples = std::move(samples);
    stamp(packet, ends_at, held_back);
    return packet;
  }

  // Queues a mixed block; a burst joins the waiting packet unless `may_join`
  // is false. False once the packets have no receiver.
  bool add(std::vector<float> samples, int64_t ends_at, size_t held_back, bool may_join) {
    AudioPacket packet = packet_of(std::move(samples), ends_at, held_back);
    if (has_waiting_ && may_join && packet.duration > BURST) {
      waiting_.samples.insert(waiting_.samples.end(), packet.samples.begin(), packet.samples.end());
      stamp(waiting_, ends_at, held_back);
      return true;
    }
    if (!send_waiting()) return false;
    waiting_ = std::move(packet);
    has_waiting_ = true;
    return true;
  }

  // False when the packet found no receiver.
  bool send_waiting() {
    if (!has_waiting_) return true;
    const SendResult sent = tx_.try_send(std::exchange(waiting_, AudioPacket{}));
    has_waiting_ = false;
    return sent != SendResult::disconnected;
  }

  // Sends at once, after the waiting packet; false when it found no receiver.
  bool send(AudioPacket packet) {
    if (!send_waiting()) return false;
    return tx_.try_send(std::move(packet)) != SendResult::disconnected;
  }

 private:
  void stamp(AudioPacket& packet, int64_t ends_at, size_t held_back) const {
    packet.duration = packet_duration(packet.samples.size(), channels_, sample_rate_);
    packet.timestamp = first_sample_time(ends_at, packet.duration, packet_duration(held_back, channels_, sample_rate_));
  }

  AudioPacketSender& tx_;
  uint32_t channels_;
  uint32_t sample_rate_;
  AudioPacket waiting_;
  bool has_waiting_ = false;
};

// What the mixer keeps across cycles.
struct MixerState {
  explicit MixerState(MixerArgs& args) : packets(args.packet_tx, args.channels, args.sample_rate) {
    backlog.reserve(SYS_BACKLOG_CAPACITY);
  }

  std::vector<float> backlog;  // system samples not mixed yet, oldest first
  float hold = 0.0f;
  // Microphone samples not mixed yet: they wait here across cycles only
  // while a microphone stream sets the length.
  std::vector<float> mic;
  MicArrivals mic_arrivals;
  BacklogDriftCorrector drift;
  std::optional<int64_t> sys_arrived_at;  // the last cycle that brought system audio
  int64_t mic_end_at = 0;                 // when the newest microphone sample was captured (or arrived)
  std::optional<int64_t> mic_block_end;   // when the last microphone block's newest sample was captured
  size_t mic_overlap = 0;                 // microphone samples still to drop after its instants stepped back
  bool mic_timed = false;                 // mic_end_at is a capture instant
  std::optional<int64_t> sys_end_at;      // when the newest system sample was captured
  // The microphone source of the cycle before: whether one was open, and
  // how long it holds its audio back.
  bool source_active = false;
  int64_t source_latency = 0;
  bool aligning = false;  // a new source's first audio is still to be lined up
  // While it is: how long the old source held its audio back. The system
  // sound of that time waits for the line-up, which sends it alone.
  int64_t old_source_latency = 0;
  bool at_start = true;   // no audio has been mixed yet
  std::optional<int64_t> first_audio_at;  // when that audio began to come
  std::optional<int64_t> mic_first_at;    // when the microphone's first audio came, at the start
  StallGate stall;
  PacketQueue packets;
};

// What one cycle found.
struct Cycle {
  int64_t mixed_at = 0;  // since the start instant
  bool mic_active = false;
  bool stopping = false;
  // Another microphone source than in the cycle before: another device was
  // opened, or the server moved the stream to another source.
  bool new_source = false;
  // The microphone brought a burst, or a part of one, in this cycle.
  bool mic_burst = false;
  // The microphone's source hands its audio over as it comes: it holds back
  // no more than HELD_BACK_LATENCY_US.
  bool mic_streams = true;
  StallGate::Phase phase = StallGate::Phase::running;

  bool settling() const { return phase == StallGate::Phase::settling; }
  bool settled() const { return phase == StallGate::Phase::settled; }
  // The microphone sets the length and the system sound follows it at its
  // own pace (not so for the block a stall left, aligned by its end).
  bool follows_mic(const MixerArgs& args) const { return mic_active && args.channels > 0 && !settled(); }
};

// Takes what has arrived from both sources.
Cycle gather_cycle(MixerState& state, MixerArgs& args, Clock& clock) {
  Cycle cycle;
  cycle.mic_active = load_flag(args.mic_active);
  cycle.stopping = load_flag(args.stop);
  if (!cycle.mic_active) {
    state.mic.clear();
    state.mic_arrivals.clear();
    state.mic_block_end.reset();
  }
  const size_t mic_before = state.mic.size();
  const Gathered mic_in = gather(args.mic_rx, state.mic, args, &state.mic_block_end);
  const Gathered sys_in = gather(args.sys_rx, state.backlog, args);
  cycle.mixed_at = in_units(clock.now() - args.start);
  if (sys_in.any) {
    state.sys_arrived_at = cycle.mixed_at;
    state.sys_end_at = sys_in.ends_at;
  }
  const int64_t latency = args.mic_latency->load();
  cycle.new_source = cycle.mic_active && (!state.source_active || latency != state.source_latency);
  cycle.mic_streams = latency <= HELD_BACK_LATENCY_US;
  if (cycle.new_source && state.source_active) state.old_source_latency = state.source_latency;
  state.source_active = cycle.mic_active;
  state.source_latency = latency;
  cycle.phase = state.stall.pass(cycle.mixed_at, cycle.stopping);
  // The microphone's capture instants stepped back while it streamed: the
  // overlap goes from its oldest unmixed audio (a new source is lined up,
  // and the audio a stall left is aligned by its end, instead). Not so for
  // a source that holds its audio back: a burst comes in several reads,
  // and each read's instant is known only once the whole burst has come.
  // What the unmixed audio cannot cover goes from the blocks that follow.
  if (!cycle.mic_active || cycle.new_source || state.at_start || state.aligning ||
      cycle.phase != StallGate::Phase::running || args.channels == 0 || !cycle.mic_streams) {
    state.mic_overlap = 0;
  } else if (mic_in.stepped_back > 0) {
    const auto frames = static_cast<size_t>(mic_in.stepped_back * int64_t{args.sample_rate} / 10'000'000);
    state.mic_overlap += frames * args.channels;
  }
  size_t older = mic_before;
  if (state.mic_overlap > 0) {
    const size_t overlap = std::min(state.mic_overlap, state.mic.size());
    drop_oldest(state.mic, overlap);
    state.mic_overlap -= overlap;
    state.mic_arrivals.consume(std::min(overlap, older));
    older -= std::min(overlap, older);
  }
  state.mic_arrivals.add(cycle.mixed_at, state.mic.size() - older);
  cycle.mic_burst = packet_duration(state.mic.size() - older, args.channels, args.sample_rate) > BURST;
  // The newest microphone sample ends when it was captured (when it
  // arrived, if the device cannot tell): audio that waited for the system
  // sound is stamped from then, not from this cycle. Without a microphone
  // the system sound's newest sample sets it.
  if (mic_in.any) {
    state.mic_end_at = mic_in.ends_at.value_or(cycle.mixed_at);
    state.mic_timed = mic_in.ends_at.has_value();
  } else if (!cycle.mic_active) {
    state.mic_end_at = sys_in.any ? sys_in.ends_at.value_or(cycle.mixed_at) : cycle.mixed_at;
    state.mic_timed = false;
  }
  if (cycle.settled() && !state.mic_timed) state.mic_end_at = cycle.mixed_at;
  return cycle;
}

// How many samples this cycle can mix: the microphone's, or without one
// the system sound's; none while a stall settles.
size_t mixable_samples(MixerState& state, const MixerArgs& args, const Cycle& cycle) {
  size_t n = 0;
  if (cycle.settling()) {
    // Gathering what the devices kept while the process was stopped.
  } else if (cycle.settled() && cycle.mic_active && args.channels > 0) {
    // Both sources end now: the system sound is cut or padded at its head
    // to the microphone's length, whatever either device lost meanwhile.
    n = state.mic.size() - state.mic.size() % args.channels;
    if (state.backlog.size() > n) {
      drop_oldest(state.backlog, state.backlog.size() - n);
    } else {
      state.backlog.insert(state.backlog.begin(), n - state.backlog.size(), 0.0f);
    }
  } else if (cycle.mic_active) {
    n = state.mic.size();
    // A microphone that is open but silent: keep only the newest second
    // beyond what the microphone holds back itself, so the system sound of
    // a burst still to come is there to mix with it.
    // Until a new source's first audio is lined up, the bound is still the
    // old source's: its last block never came, and the system sound of that
    // time goes out alone at the line-up. Bound by the new source's shorter
    // latency at once, up to a third of a second of it was dropped.
    const int64_t latency = std::max(args.mic_latency->load(), state.aligning ? state.old_source_latency : 0);
    const size_t limit = backlog_limit_samples(latency, args.sample_rate, args.channels);
    if (n == 0 && state.backlog.size() > limit) drop_oldest(state.backlog, state.backlog.size() - limit);
  } else {
    n = state.backlog.size();
  }
  if (n == 0) return 0;
  const size_t before_cut = n;
  n = without_head_before_start(cycle.mic_active ? state.mic : state.backlog, n, cycle.mixed_at, args);
  if (cycle.mic_active) state.mic_arrivals.consume(before_cut - n);
  return n;
}

// Of `n` microphone samples, those that can be mixed now: audio beyond the
// system sound waits for it while the system sound keeps coming, each
// sample at most SYS_AUDIO_WAIT after it arrived; then the hold value fills
// in (the system sound lost that time).
size_t wait_for_system_sound(MixerState& state, const MixerArgs& args, const Cycle& cycle, size_t n) {
  if (n == 0 || !cycle.follows_mic(args)) return n;
  if (const size_t jump = state.drift.take_jump()) {
    drop_oldest(state.backlog, std::min(jump * args.channels, state.backlog.size()));
  }
  if (const size_t silence = state.drift.take_silence()) {
    state.backlog.insert(state.backlog.begin(), silence * args.channels, 0.0f);
  }
  const int64_t wait = in_units(SYS_AUDIO_WAIT);
  const bool sys_delivering = state.sys_arrived_at && cycle.mixed_at - *state.sys_arrived_at < wait;
  if (n <= state.backlog.size() || !sys_delivering || cycle.stopping || state.mic_arrivals.empty()) return n;
  // Of the audio beyond the backlog, what arrived too long ago is mixed anyway.
  const size_t due = state.mic_arrivals.due(cycle.mixed_at, wait);
  return std::min(n, std::max(due, state.backlog.size() - state.backlog.size() % args.channels));
}

// The system samples that go with `n` mixed ones: the oldest n of the
// backlog, or a few more squeezed to n while it lags the microphone, or a
// few fewer stretched to n while it stands ahead.
struct SystemFrames {
  size_t take = 0;              // backlog samples used up
  std::vector<float> squeezed;  // when not n: the `take` squeezed or stretched to n

  std::span<const float> of(const std::vector<float>& backlog) const {
    return squeezed.empty() ? std::span<const float>(backlog) : std::span<const float>(squeezed);
  }
};

SystemFrames take_system_frames(MixerState& state, const MixerArgs& args, const Cycle& cycle, size_t n) {
  SystemFrames frames{n, {}};
  if (!cycle.follows_mic(args)) return frames;
  const size_t channels = args.channels;
  // With both capture instants known, the system frames newer than the
  // mixed microphone audio are told apart from the lag.
  std::optional<int64_t> newer;
  if (state.mic_timed && state.sys_end_at) {
    const int64_t mixed_end =
        state.mic_end_at - packet_duration(state.mic.size() - std::min(n, state.mic.size()), channels, args.sample_rate);
    newer = (*state.sys_end_at - mixed_end) * int64_t{args.sample_rate} / 10'000'000;
  }
  frames.take =
      state.drift.frames_to_take(state.backlog.size() / channels, n / channels, newer, cycle.mic_streams) *
          channels +
      n % channels;
  if (frames.take != n) frames.squeezed = resize_frames(state.backlog, frames.take / channels, n / channels, channels);
  return frames;
}

// Mixes `n` samples and queues them; false once the packets have no receiver.
bool mix_and_queue(MixerState& state, const MixerArgs& args, const Cycle& cycle, size_t n) {
  const SystemFrames sys = take_system_frames(state, args, cycle, n);
  std::vector<float> mixed = mix_block(state.mic, sys.of(state.backlog), state.hold, load_gain(args.mic_volume),
                                       load_gain(args.sys_volume), n);
  drop_oldest(state.backlog, std::min(sys.take, state.backlog.size()));
  size_t held_back = 0;
  if (cycle.mic_active) {
    drop_oldest(state.mic, std::min(n, state.mic.size()));
    state.mic_arrivals.consume(n);
    held_back = state.mic.size();
  } else {
    state.mic.clear();
  }
  // What a stall left is a time line of its own: it joins nothing from before.
  return state.packets.add(std::move(mixed), state.mic_end_at, held_back, !cycle.settled());
}

// Sends the oldest `samples` of the backlog alone, with silence where the
// microphone would have been, after the waiting packet: they end `newer`
// (100-ns units) before the newest system sample. False once the packets
// have no receiver.
bool send_system_sound_alone(MixerState& state, const MixerArgs& args, const Cycle& cycle, size_t samples,
                             int64_t newer = 0) {
  std::vector<float> mixed = mix_block({}, state.backlog, state.hold, 0.0f, load_gain(args.sys_volume), samples);
  drop_oldest(state.backlog, samples);
  return state.packets.send(state.packets.packet_of(std::move(mixed), state.sys_end_at.value_or(cycle.mixed_at) - newer));
}

// A new microphone source is taken as one at the start: what the mixer
// learnt of the old one's pace goes, and its first audio is lined up with
// the system sound by time, once it comes (a fixed-latency source hands
// over its first block only after its whole latency).
void take_new_source(MixerState& state) {
  state.drift = BacklogDriftCorrector{};
  state.aligning = true;
  state.first_audio_at.reset();
}

// A new source's first audio may come in parts over a few cycles (a burst
// in two, or a few milliseconds and then the burst): lined up by its first
// part, the system sound of the rest of it went out alone, and the rest
// found nothing to mix with. It is whole once it has been coming for
// BURST_CYCLES cycles and a cycle brings no more burst.
bool first_audio_whole(MixerState& state, const Cycle& cycle) {
  if (!state.first_audio_at) state.first_audio_at = cycle.mixed_at;
  return cycle.stopping || (cycle.mixed_at - *state.first_audio_at >= BURST && !cycle.mic_burst);
}

// The new source's first audio and the system sound waiting meet by time.
// System sound older than that audio goes out alone: only the old source
// could have covered it, and that one may have held seconds back and taken
// them along; mixed with the new audio, that system sound came seconds late.
// Audio that begins before the system sound waiting gets silence in front
// of it instead (the sound of that time went out already): lined up by
// length alone, the system sound came early and the sink cut it. False
// once the packets have no receiver.
bool line_up_new_source(MixerState& state, const MixerArgs& args, const Cycle& cycle) {
  state.aligning = false;
  state.old_source_latency = 0;
  if (args.channels == 0 || args.sample_rate == 0) return true;
  const int64_t mic_begins = state.mic_end_at - packet_duration(state.mic.size(), args.channels, args.sample_rate);
  const int64_t sys_ends = state.sys_end_at.value_or(cycle.mixed_at);
  const int64_t sys_begins = sys_ends - packet_duration(state.backlog.size(), args.channels, args.sample_rate);
  const int64_t frames = (sys_begins - mic_begins) * int64_t{args.sample_rate} / 10'000'000;
  if (frames > 0) {
    const size_t silence = std::min(static_cast<size_t>(frames), state.mic.size() / args.channels) * args.channels;
    state.backlog.insert(state.backlog.begin(), silence, 0.0f);
    return true;
  }
  const size_t older = std::min(static_cast<size_t>(-frames) * args.channels, state.backlog.size());
  if (older == 0) return true;
  const size_t kept = state.backlog.size() - older;
  return send_system_sound_alone(state, args, cycle, older, packet_duration(kept, args.channels, args.sample_rate));
}

// The first audio of each source that tells its capture instants is cut or
// padded to begin exactly at the start instant: its head from before the
// start goes, and audio that began after it gets silence in front. The two
// sources then meet by time, and the first packet begins at the start, where
// the sink writes it. Cut by the mixing instant, with a tolerance, and
// paired by length alone, the two sources began up to 20 ms off their
// instants, and the sink's clock follower took seconds to close that.
void begin_at_start(MixerState& state, const MixerArgs& args, const Cycle& cycle) {
  if (args.channels == 0 || args.sample_rate == 0) return;
  // Answers the samples put in front (negative: dropped from the head).
  auto begin = [&](std::vector<float>& samples, int64_t ends_at) -> int64_t {
    const int64_t begins = ends_at - packet_duration(samples.size(), args.channels, args.sample_rate);
    const int64_t frames =
        std::min(begins, in_units(START_PADDING_LIMIT)) * int64_t{args.sample_rate} / 10'000'000;
    if (frames < 0) {
      const size_t head = std::min(static_cast<size_t>(-frames) * args.channels, samples.size());
      drop_oldest(samples, head);
      return -static_cast<int64_t>(head);
    }
    samples.insert(samples.begin(), static_cast<size_t>(frames) * args.channels, 0.0f);
    return frames * args.channels;
  };
  if (cycle.mic_active) {
    // A microphone that holds its audio back and hands it over in blocks
    // tells the instants of its blocks only as well as it times them (a
    // generator may hand a block over before its time, or its first one in
    // parts): its first audio is cut by the mixing instant as it comes, and
    // the two sources pair by length.
    if (!cycle.mic_streams) {
      state.at_start = false;
      return;
    }
    // Both at once, once both have come: the system sound alone would be
    // lined up with a microphone still to come.
    if (state.mic.empty() || !state.mic_timed || !state.sys_end_at || state.backlog.empty()) return;
    const int64_t mic_change = begin(state.mic, state.mic_end_at);
    if (mic_change < 0) state.mic_arrivals.consume(static_cast<size_t>(-mic_change));
    state.mic_arrivals.prepend(static_cast<size_t>(std::max<int64_t>(mic_change, 0)));
    begin(state.backlog, *state.sys_end_at);
  } else {
    if (state.backlog.empty() || !state.sys_end_at) return;
    begin(state.backlog, *state.sys_end_at);
  }
  state.at_start = false;
}

// A busy machine may hand the system sound's first audio over cycles after
// the microphone's. Mixed alone meanwhile, the microphone went on, and the
// system sound, paired by length once it came, stood that far early of the
// picture for good (11 ms seen): within a jump, nothing takes that up. A
// timed microphone's first audio waits for it instead, up to SYS_AUDIO_WAIT,
// so that the two are begun at the start instant together.
bool waits_for_first_system_sound(MixerState& state, const MixerArgs& args, const Cycle& cycle) {
  if (!cycle.mic_active || !cycle.mic_streams || !state.mic_timed || state.mic.empty() || state.sys_arrived_at ||
      args.channels == 0 || cycle.stopping) {
    return false;
  }
  if (!state.mic_first_at) state.mic_first_at = cycle.mixed_at;
  return cycle.mixed_at - *state.mic_first_at < in_units(SYS_AUDIO_WAIT);
}

// The last cycle's packet goes out. A microphone that holds its audio back
// leaves the system sound of its last block waiting here, though that was
// delivered in time (a fixed-latency source: up to its whole latency). It
// goes out with silence where the block, still inside the device, would
// have been.
void flush_at_stop(MixerState& state, const MixerArgs& args, const Cycle& cycle) {
  if (!state.packets.send_waiting()) return;
  if (!cycle.mic_active || args.mic_latency->load() <= 0 || state.backlog.empty()) return;
  (void)send_system_sound_alone(state, args, cycle, state.backlog.size());
}

void run_mixer(MixerArgs& args, Clock& clock) {
  discard_waiting(args.mic_rx);
  discard_waiting(args.sys_rx);
  MixerState state(args);
  state.source_active = load_flag(args.mic_active);
  state.source_latency = args.mic_latency->load();
  for (;;) {
    clock.sleep_for(MIX_PERIOD);
    const Cycle cycle = gather_cycle(state, args, clock);
    if (cycle.new_source) take_new_source(state);
    if (state.at_start) begin_at_start(state, args, cycle);
    if (state.at_start && waits_for_first_system_sound(state, args, cycle)) {
      if (!state.packets.send_waiting()) return;
      continue;
    }
    if (state.aligning && !state.mic.empty()) {
      if (!first_audio_whole(state, cycle)) {
        // Nothing is mixed until then: both sources' audio waits.
        if (!state.packets.send_waiting()) return;
        continue;
      }
      if (!line_up_new_source(state, args, cycle)) return;
    }
    const size_t n = wait_for_system_sound(state, args, cycle, mixable_samples(state, args, cycle));
    if (n > 0) state.at_start = false;  // mixed as it came: no instants to line it up by
    if (n > 0 ? !mix_and_queue(state, args, cycle, n) : !state.packets.send_waiting()) return;
    if (cycle.stopping) return flush_at_stop(state, args, cycle);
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
