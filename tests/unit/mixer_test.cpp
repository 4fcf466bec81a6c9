#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "recorder/backlog_drift.h"
#include "recorder/mixer.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A clock whose sleeps only advance its time and then run the test's script
// for the cycle that is about to gather. Past `limit` sleeps it throws, so a
// mixer that never ends fails the test instead of hanging it.
class MixerStepClock final : public Clock {
 public:
  explicit MixerStepClock(nanoseconds origin) : now_(origin.count()) {}
  nanoseconds now() const override { return nanoseconds(now_.load()); }
  void sleep_for(nanoseconds duration) override {
    now_ += duration.count();
    const int cycle = ++sleeps_;
    if (cycle > limit) throw std::runtime_error("mixer did not stop");
    if (script) script(cycle);
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  int sleeps() const { return sleeps_.load(); }
  // Time that passes while the process is stopped.
  void jump(nanoseconds by) { now_ += by.count(); }

  std::function<void(int)> script;
  int limit = 200;

 private:
  std::atomic<int64_t> now_;
  std::atomic<int> sleeps_{0};
};

constexpr nanoseconds ORIGIN = std::chrono::seconds(5);

// The three queues of a recording around one mixer.
struct MixerRig {
  MixerRig() {
    auto [mic_sender, mic_receiver] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    auto [sys_sender, sys_receiver] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    auto [packet_sender, packet_receiver] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
    mic_tx = mic_sender;
    sys_tx = sys_sender;
    packet_rx = std::move(packet_receiver);
    args.mic_rx = std::move(mic_receiver);
    args.sys_rx = std::move(sys_receiver);
    args.packet_tx = packet_sender;
    args.start = ORIGIN;
    args.mic_active = make_flag(true);
    args.stop = make_flag(false);
    args.mic_volume = make_gain(1.0f);
    args.sys_volume = make_gain(1.0f);
    mic_active = args.mic_active;
    stop = args.stop;
    mic_volume = args.mic_volume;
    sys_volume = args.sys_volume;
  }

  void run() { mixer_thread_main(std::move(args), clock); }
  std::vector<AudioPacket> packets() { return packet_rx.drain(); }
  // Moves the packets sent so far to the end of `into`.
  void collect(std::vector<AudioPacket>& into) {
    for (AudioPacket& packet : packets()) into.push_back(std::move(packet));
  }

  MixerStepClock clock{ORIGIN};
  MixerArgs args;
  AudioBlockSender mic_tx;
  AudioBlockSender sys_tx;
  AudioPacketReceiver packet_rx;
  SharedFlag mic_active;
  SharedFlag stop;
  SharedGain mic_volume;
  SharedGain sys_volume;
};

// A block of `n` samples of the value `v`, with no capture instant.
AudioBlock filled(size_t n, float v) {
  return AudioBlock{std::vector<float>(n, v)};
}

// The first `count` samples of the packets one after the other (fewer when
// they hold fewer).
std::vector<float> first_samples(const std::vector<AudioPacket>& packets, size_t count) {
  std::vector<float> out;
  for (const AudioPacket& packet : packets) {
    if (out.size() >= count) break;
    out.insert(out.end(), packet.samples.begin(), packet.samples.end());
  }
  if (out.size() > count) out.resize(count);
  return out;
}

void expect_samples(const std::vector<float>& actual, const std::vector<float>& expected,
                    const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_FLOAT_EQ(actual[i], expected[i]) << what << " [" << i << "]";
}

TEST(MixBlock, MixesGainsHoldAndClampsSampleBySample) {
  struct Case {
    const char* name;
    std::vector<float> mic;
    std::vector<float> backlog;
    float hold;
    float mic_gain;
    float sys_gain;
    size_t n;
    std::vector<float> expected;
    float hold_after;
  };
  const float d = HOLD_DECAY;
  const std::vector<Case> cases = {
      {"system sample above 1 with the microphone off", {0.0f}, {1.5f}, 0, 0.0f, 1.0f, 1, {1.0f}, 1.5f},
      {"sum below -1", {-0.8f}, {-0.7f}, 0, 1.0f, 1.0f, 1, {-1.0f}, -0.7f},
      {"gains scale each source", {0.5f, 0.2f}, {0.2f, 0.1f}, 0, 0.5f, 2.0f, 2, {0.65f, 0.3f}, 0.1f},
      {"missing system samples decay from the last real one",
       {0, 0, 0, 0},
       {0.5f},
       0,
       1.0f,
       1.0f,
       4,
       {0.5f, 0.5f * d, 0.5f * d * d, 0.5f * d * d * d},
       0.5f * d * d * d},
      {"an empty backlog continues the hold of the last cycle",
       {0.1f, 0.1f},
       {},
       0.5f,
       1.0f,
       1.0f,
       2,
       {0.1f + 0.5f * d, 0.1f + 0.5f * d * d},
       0.5f * d * d},
      {"a short microphone block counts as silence after its end",
       {0.1f},
       {0.2f, 0.2f, 0.2f},
       0,
       1.0f,
       1.0f,
       3,
       {0.3f, 0.2f, 0.2f},
       0.2f},
      {"the hold follows raw samples, before the gain",
       {0, 0},
       {0.8f},
       0,
       1.0f,
       0.5f,
       2,
       {0.4f, 0.4f * d},
       0.8f * d},
      {"a NaN microphone sample leaves the system audio", {NaN}, {0.5f}, 0, 1.0f, 1.0f, 1, {0.5f}, 0.5f},
      {"a NaN system sample is silence and resets the hold",
       {0.25f, 0},
       {NaN},
       0.9f,
       1.0f,
       1.0f,
       2,
       {0.25f, 0.0f},
       0.0f},
      {"infinity times a gain of 0 is 0", {0}, {INF}, 0, 1.0f, 0.0f, 1, {0.0f}, INF},
      {"opposite infinities are 0", {-INF}, {INF}, 0, 1.0f, 1.0f, 1, {0.0f}, INF},
      {"nothing asked, nothing given", {0.5f}, {0.5f}, 0.3f, 1.0f, 1.0f, 0, {}, 0.3f},
  };
  for (const Case& c : cases) {
    float hold = c.hold;
    const auto out = mix_block(c.mic, c.backlog, hold, c.mic_gain, c.sys_gain, c.n);
    expect_samples(out, c.expected, c.name);
    if (std::isinf(c.hold_after)) {
      EXPECT_EQ(hold, c.hold_after) << c.name;
    } else {
      EXPECT_FLOAT_EQ(hold, c.hold_after) << c.name;
    }
  }
}

TEST(PacketDuration, CountsFramesIn100NanosecondUnitsTruncated) {
  struct Case {
    size_t samples;
    int64_t duration;
  };
  for (const Case& c : {Case{1114, 116041}, Case{960, 100000}, Case{0, 0}, Case{1, 0}, Case{2, 208},
                        Case{96000, 10'000'000}, Case{3, 208}}) {
    EXPECT_EQ(packet_duration(c.samples, 2, 48000), c.duration) << c.samples;
  }
  EXPECT_EQ(packet_duration(960, 0, 48000), 0);
  EXPECT_EQ(packet_duration(960, 2, 0), 0);
}

TEST(Mixer, FollowsTheMicrophoneAndCarriesExcessSystemAudioOver) {
  MixerRig rig;
  rig.clock.script = [&](int cycle) {
    if (cycle == 1) {
      rig.mic_tx.try_send(AudioBlock{{0.1f, 0.1f, 0.1f, 0.1f}});
      rig.sys_tx.try_send(AudioBlock{{0.2f, 0.3f, 0.4f}});
      rig.sys_tx.try_send(AudioBlock{{0.5f, 0.6f, 0.7f}});
    }
    if (cycle == 2) {
      rig.mic_tx.try_send(AudioBlock{{0, 0}});
      rig.mic_tx.try_send(AudioBlock{{0, 0}});
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 2u);
  const float d = HOLD_DECAY;
  expect_samples(packets[0].samples, {0.3f, 0.4f, 0.5f, 0.6f}, "first cycle");
  expect_samples(packets[1].samples, {0.6f, 0.7f, 0.7f * d, 0.7f * d * d}, "second cycle");
  // Each packet begins its own length before the instant it was mixed.
  EXPECT_EQ(packets[0].timestamp, 100000 - 416);
  EXPECT_EQ(packets[1].timestamp, 200000 - 416);
  EXPECT_EQ(packets[0].duration, 416);
  EXPECT_EQ(rig.clock.sleeps(), 2);
}

// Sample j of the system audio is j × 1e-6, so a packet shows which samples it mixed.
AudioBlock numbered(size_t first, size_t count) {
  AudioBlock block = AudioBlock{std::vector<float>(count)};
  for (size_t i = 0; i < count; ++i)
    block.samples[i] = static_cast<float>(static_cast<double>(first + i) * 1e-6);
  return block;
}

TEST(Mixer, KeepsTheNewestSecondOfSystemAudioWhileTheMicrophoneIsSilent) {
  MixerRig rig;
  rig.clock.script = [&](int cycle) {
    if (cycle == 1) {
      for (size_t b = 0; b < 100; ++b) rig.sys_tx.try_send(numbered(b * 1000, 1000));
    }
    if (cycle == 2) {
      rig.mic_tx.try_send(AudioBlock{{0, 0}});
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].samples, numbered(4000, 2).samples);
  EXPECT_EQ(packets[0].timestamp, 200000 - 208);
}

// A microphone with a fixed latency of 2 s delivers nothing for two seconds
// and then all of them at once: the system sound of those two seconds
// waits whole and is mixed with the block; one second beyond the latency
// is still the bound; at the stop, the system sound that waits for the
// microphone's next block goes out alone.
TEST(Mixer, KeepsTheSystemAudioOfAMicrophoneBurstWhole) {
  MixerRig rig;
  rig.args.mic_latency->store(2'000'000);
  rig.clock.limit = 400;
  constexpr size_t kCycle = 960;  // 10 ms of stereo samples
  rig.clock.script = [&](int cycle) {
    if (cycle <= 350) rig.sys_tx.try_send(numbered((cycle - 1) * kCycle, kCycle));
    if (cycle == 201) {
      rig.mic_tx.try_send(filled(200 * kCycle, 0.0f));
    }
    if (cycle == 351) {
      rig.mic_tx.try_send(filled(kCycle, 0.0f));
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 3u);
  // The burst: the system sound from its very first sample on.
  EXPECT_EQ(packets[0].samples, numbered(0, 200 * kCycle).samples);
  // 150 cycles later the bound (3 s) has not been reached: nothing lost.
  EXPECT_EQ(packets[1].samples, numbered(200 * kCycle, kCycle).samples);
  // At the stop, the system sound that waited for the next block goes out alone.
  EXPECT_EQ(packets[2].samples, numbered(201 * kCycle, 149 * kCycle).samples);
  EXPECT_EQ(packets[2].timestamp, 35'100'000 - 14'900'000);
  EXPECT_EQ(backlog_limit_samples(2'000'000, 48000, 2), 288000u);
  EXPECT_EQ(backlog_limit_samples(0, 48000, 2), 96000u);
  EXPECT_EQ(backlog_limit_samples(60'000'000, 48000, 2), 480000u);
}

// A microphone chosen during a recording that hands over two seconds at
// once: its first audio is mixed with the system sound of its own time
// however it comes (whole, as a burst in two parts over two cycles, or a
// few samples with the burst two cycles later). Every system sample goes
// out once and in order, none is filled in, and each packet follows on
// from the one before.
TEST(Mixer, LinesUpTheFirstBurstOfANewSourceWholeHoweverItComes) {
  constexpr size_t kCycle = 960;  // 10 ms of stereo samples
  struct Part {
    int cycle;
    size_t samples;
  };
  struct Case {
    const char* what;
    std::vector<Part> parts;  // 2 s of microphone audio in all
  };
  const Case cases[] = {
      {"whole", {{300, 200 * kCycle}}},
      {"in two parts over two cycles", {{300, 77 * kCycle}, {301, 123 * kCycle}}},
      {"a few samples, then the burst", {{299, 96}, {301, 200 * kCycle - 96}}},
  };
  constexpr int kLastCycle = 320;
  for (const Case& c : cases) {
    MixerRig rig;
    store_flag(rig.mic_active, false);
    rig.clock.limit = 400;
    std::vector<AudioPacket> packets;
    const SharedLatency latency = rig.args.mic_latency;  // the mixer takes the arguments along
    rig.clock.script = [&](int cycle) {
      rig.sys_tx.try_send(numbered(static_cast<size_t>(cycle - 1) * kCycle, kCycle));
      if (cycle == 100) {
        latency->store(2'000'000);
        store_flag(rig.mic_active, true);
      }
      for (const Part& part : c.parts) {
        if (part.cycle == cycle) rig.mic_tx.try_send(filled(part.samples, 0.0f));
      }
      rig.collect(packets);
      if (cycle == kLastCycle) store_flag(rig.stop, true);
    };
    rig.run();
    rig.collect(packets);
    ASSERT_FALSE(packets.empty()) << c.what;
    std::vector<float> all;
    for (size_t i = 0; i < packets.size(); ++i) {
      all.insert(all.end(), packets[i].samples.begin(), packets[i].samples.end());
      if (i == 0) continue;
      const int64_t after = packets[i - 1].timestamp + packets[i - 1].duration;
      EXPECT_NEAR(static_cast<double>(packets[i].timestamp), static_cast<double>(after), 10'000.0)
          << c.what << ", packet " << i << " of " << packets[i].duration;
    }
    expect_samples(all, numbered(0, kLastCycle * kCycle).samples, c.what);
  }
}

// The microphone's 2 s block lands while the system device still holds the
// last 100 ms of its time (its own latency): that part of the block waits
// for it instead of being mixed with the fading hold value, which left a
// 100 ms gap and the system sound 100 ms late. The packets follow each
// other without a gap or an overlap in their stamps.
TEST(Mixer, MicrophoneAudioWaitsForTheSystemSoundStillOnItsWay) {
  MixerRig rig;
  rig.args.mic_latency->store(2'000'000);
  rig.clock.limit = 400;
  constexpr size_t kCycle = 960;
  rig.clock.script = [&](int cycle) {
    // Each cycle's system sound arrives ten cycles late.
    if (cycle > 10 && cycle <= 300) rig.sys_tx.try_send(numbered((cycle - 11) * kCycle, kCycle));
    if (cycle == 201) rig.mic_tx.try_send(filled(200 * kCycle, 0.0f));
    if (cycle == 300) store_flag(rig.stop, true);
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_GE(packets.size(), 2u);
  // The packets of the block (those before the stop's) follow each other.
  size_t covered = packets[0].samples.size();
  for (size_t i = 1; i < packets.size() && covered < 200 * kCycle; ++i) {
    EXPECT_EQ(packets[i].timestamp, packets[i - 1].timestamp + packets[i - 1].duration) << i;
    covered += packets[i].samples.size();
  }
  // The block ends when it arrived (2.01 s), so it began at 10 ms.
  EXPECT_EQ(packets[0].timestamp, 100'000);
  EXPECT_EQ(first_samples(packets, 200 * kCycle), numbered(0, 200 * kCycle).samples);
}

// In a steady recording the microphone is often a block ahead of the
// system sound: each of its blocks waits a cycle for its system sound, for
// minutes, and nothing is ever filled in with the hold value.
TEST(Mixer, AMicrophoneAlwaysABlockAheadWaitsEachTimeAndNothingIsFilledIn) {
  MixerRig rig;
  rig.clock.limit = 400;
  constexpr size_t kCycle = 960;
  std::vector<AudioPacket> packets;
  rig.clock.script = [&](int cycle) {
    // The system sound starts a cycle before; the microphone's first
    // buffer holds two blocks, and from then on it stays a block ahead.
    if (cycle == 1) rig.sys_tx.try_send(numbered(0, kCycle));
    if (cycle == 2) rig.mic_tx.try_send(filled(2 * kCycle, 0.0f));
    if (cycle >= 3 && cycle <= 300) rig.mic_tx.try_send(filled(kCycle, 0.0f));
    if (cycle >= 3 && cycle <= 301) rig.sys_tx.try_send(numbered((cycle - 2) * kCycle, kCycle));
    rig.collect(packets);
    if (cycle == 302) store_flag(rig.stop, true);
  };
  rig.run();
  rig.collect(packets);
  EXPECT_EQ(first_samples(packets, 299 * kCycle), numbered(0, 299 * kCycle).samples);
}

// The process stopped for 5 s: the devices hand over what they kept in
// pieces over the next cycles, the system sound 300 ms more of it than the
// microphone (each lost some at its head). Mixed as the pieces came, the
// first were stamped as the newest audio, and the sink cut the rest; a
// system sound left over stayed late for good. Now what came in the
// stall's wake is one packet ending at the settled cycle, the system
// sound aligned by its end, and the packets after it follow on.
TEST(Mixer, AfterAStallMixesWhatTheDevicesKeptAsOneBlockAlignedByItsEnd) {
  MixerRig rig;
  rig.clock.limit = 400;
  constexpr size_t kCycle = 960;
  size_t sys_next = 0;  // numbered system samples, in order
  std::vector<AudioPacket> packets;
  auto send_sys = [&](size_t samples) {
    rig.sys_tx.try_send(numbered(sys_next, samples));
    sys_next += samples;
  };
  rig.clock.script = [&](int cycle) {
    if (cycle == 100) rig.clock.jump(std::chrono::seconds(5));
    if (cycle >= 101 && cycle <= 104) {
      rig.mic_tx.try_send(filled(100 * kCycle, 0.0f));       // 4 s in four pieces
      send_sys(cycle == 104 ? 130 * kCycle : 100 * kCycle);  // 4.3 s
    } else {
      rig.mic_tx.try_send(filled(kCycle, 0.0f));
      send_sys(kCycle);
    }
    rig.collect(packets);
    if (cycle == 170) store_flag(rig.stop, true);
  };
  rig.run();
  rig.collect(packets);
  // The stall's packet: every cycle from the late one to the settled one.
  size_t stall = 0;
  while (stall < packets.size() && packets[stall].duration < 10'000'000) ++stall;
  ASSERT_LT(stall + 1, packets.size());
  const AudioPacket& kept = packets[stall];
  // The late cycle 100, the four pieces, and the 46 cycles until it settled.
  EXPECT_EQ(kept.samples.size(), 400 * kCycle + 47 * kCycle);
  // It ends at the settled cycle, 500 ms after the late one (cycle 150 at
  // 1.50 s + 5 s), and the next packet follows on.
  EXPECT_EQ(kept.timestamp + kept.duration, 65'000'000);
  EXPECT_EQ(packets[stall + 1].timestamp, kept.timestamp + kept.duration);
  // Aligned by the end: its last system sample is the last one sent by
  // then, and the next packet goes on from the next.
  const size_t last_sent = sys_next - 20 * kCycle;  // cycles 151..170 came after
  EXPECT_FLOAT_EQ(kept.samples.back(), numbered(last_sent - 1, 1).samples[0]);
  EXPECT_FLOAT_EQ(packets[stall + 1].samples.front(), numbered(last_sent, 1).samples[0]);
}

// A burst handed over in buffers that straddle two cycles goes out as one
// packet, stamped by the end of the whole burst; a block that began long
// before the start loses what lies before it.
TEST(Mixer, StampsABurstInPartsAsOneAndMixesNothingFromBeforeTheStart) {
  MixerRig rig;
  rig.clock.limit = 400;
  constexpr size_t kCycle = 960;
  rig.clock.script = [&](int cycle) {
    if (cycle == 100) rig.mic_tx.try_send(filled(150 * kCycle, 0.5f));
    if (cycle == 250) rig.mic_tx.try_send(filled(39 * kCycle, 0.25f));
    if (cycle == 251) rig.mic_tx.try_send(filled(161 * kCycle, 0.25f));
    if (cycle == 253) store_flag(rig.stop, true);
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 2u);
  // 1.5 s arrived at 1 s: only its last 1 s + 20 ms are from the recording.
  EXPECT_EQ(packets[0].samples.size(), 102 * kCycle);
  EXPECT_EQ(packets[0].timestamp, 0);
  EXPECT_EQ(packets[1].samples.size(), 200 * kCycle);
  EXPECT_EQ(packets[1].timestamp, 25'100'000 - 20'000'000);
}

TEST(Mixer, DoesNotLimitTheBacklogWhileTheMicrophoneDelivers) {
  MixerRig rig;
  rig.clock.script = [&](int cycle) {
    if (cycle == 1) {
      for (size_t b = 0; b < 100; ++b) rig.sys_tx.try_send(numbered(b * 1000, 1000));
    }
    rig.mic_tx.try_send(AudioBlock{{0, 0}});
    if (cycle == 2) store_flag(rig.stop, true);
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].samples, numbered(0, 2).samples);
  EXPECT_EQ(packets[1].samples, numbered(2, 2).samples);
}

// System frame f carries the value f × 1e-6 on both channels.
AudioBlock numbered_frames(size_t first, size_t count) {
  AudioBlock block = AudioBlock{std::vector<float>(2 * count)};
  for (size_t i = 0; i < count; ++i) {
    block.samples[2 * i] = block.samples[2 * i + 1] =
        static_cast<float>(static_cast<double>(first + i) * 1e-6);
  }
  return block;
}

// A system device that runs ahead leaves a standing backlog: the mixer takes
// it up a frame per cycle, smoothly, until only the reserve is left, so the
// system sound no longer lags the microphone by the whole backlog.
TEST(Mixer, TakesUpASystemBacklogThatStandsWhileTheMicrophoneDelivers) {
  MixerRig rig;
  constexpr size_t cycles = 3 * DRIFT_WINDOW_CYCLES;
  // Below a jump (DRIFT_JUMP_FRAMES above the reserve), which goes at once.
  constexpr size_t standing = 1000;
  rig.clock.limit = static_cast<int>(cycles) + 1;
  std::vector<AudioPacket> packets;
  rig.clock.script = [&](int cycle) {
    const size_t c = static_cast<size_t>(cycle) - 1;
    rig.mic_tx.try_send(filled(960, 0.0f));
    rig.sys_tx.try_send(numbered_frames(c == 0 ? 0 : standing + 480 * c, c == 0 ? standing + 480 : 480));
    for (AudioPacket& packet : rig.packets()) packets.push_back(std::move(packet));
    if (c + 1 == cycles) store_flag(rig.stop, true);
  };
  rig.run();
  for (AudioPacket& packet : rig.packets()) packets.push_back(std::move(packet));
  ASSERT_EQ(packets.size(), cycles);
  auto first_frame = [&](size_t p) { return static_cast<double>(packets[p].samples[0]) * 1e6; };
  // The first window mixes frame for frame.
  EXPECT_NEAR(first_frame(DRIFT_WINDOW_CYCLES - 1), 480.0 * (DRIFT_WINDOW_CYCLES - 1), 0.05);
  // Two windows later 200 extra frames have gone into the mix.
  EXPECT_NEAR(first_frame(cycles - 1), 480.0 * (cycles - 1) + 199, 0.05);
  for (const AudioPacket& packet : packets) {
    ASSERT_EQ(packet.samples.size(), 960u);
    // Squeezed, not cut: neighbouring frames stay about one frame apart.
    for (size_t f = 1; f < 480; ++f) {
      const double step = (packet.samples[2 * f] - packet.samples[2 * f - 2]) * 1e6;
      ASSERT_NEAR(step, 1.0, 0.05) << "at frame " << f;
    }
  }
}

TEST(Mixer, FollowsTheSystemAudioWithoutAMicrophone) {
  MixerRig rig;
  store_flag(rig.mic_active, false);
  rig.clock.script = [&](int cycle) {
    if (cycle == 1) {
      rig.sys_tx.try_send(AudioBlock{{0.1f, 0.1f, 0.1f, 0.1f}});
      rig.mic_tx.try_send(AudioBlock{{0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}});
    }
    if (cycle == 2) rig.sys_tx.try_send(AudioBlock{{0.1f, 0.1f}});
    if (cycle == 4) store_flag(rig.stop, true);
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 2u);
  expect_samples(packets[0].samples, {0.3f, 0.3f, 0.3f, 0.3f}, "backlog with microphone");
  // The microphone's extra samples went with their cycle.
  expect_samples(packets[1].samples, {0.1f, 0.1f}, "backlog alone");
  EXPECT_EQ(packets[1].timestamp, 200000 - 208);
  EXPECT_EQ(rig.clock.sleeps(), 4);
}

TEST(Mixer, NeverMixesWhatWaitedBeforeTheStart) {
  MixerRig rig;
  rig.mic_tx.try_send(AudioBlock{{0.5f, 0.5f}});
  rig.sys_tx.try_send(AudioBlock{{0.25f, 0.25f}});
  rig.clock.script = [&](int cycle) {
    if (cycle == 2) {
      rig.mic_tx.try_send(AudioBlock{{0.1f, 0.1f}});
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 1u);
  expect_samples(packets[0].samples, {0.1f, 0.1f}, "only audio from after the start");
}

TEST(Mixer, SendsTheLastCyclesPacketWhenStopped) {
  MixerRig rig;
  rig.clock.script = [&](int) {
    rig.mic_tx.try_send(AudioBlock{{0.1f, 0.1f}});
    store_flag(rig.stop, true);
  };
  rig.run();
  EXPECT_EQ(rig.packets().size(), 1u);
  EXPECT_EQ(rig.clock.sleeps(), 1);
}

TEST(Mixer, DropsPacketsWhileTheQueueIsFullAndGoesOn) {
  MixerRig rig;
  rig.clock.script = [&](int cycle) {
    rig.mic_tx.try_send(AudioBlock{{0.1f, 0.1f}});
    if (cycle == 20) store_flag(rig.stop, true);
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), PACKET_QUEUE_CAPACITY);
  EXPECT_EQ(packets.back().timestamp, 16 * 100000 - 208);
  EXPECT_EQ(rig.clock.sleeps(), 20);
}

TEST(Mixer, EndsWhenNobodyTakesPacketsAnyMore) {
  MixerRig rig;
  rig.clock.script = [&](int cycle) {
    if (cycle == 3) rig.packet_rx.close();
    if (cycle >= 2) rig.mic_tx.try_send(AudioBlock{{0.1f, 0.1f}});
  };
  rig.run();
  EXPECT_EQ(rig.clock.sleeps(), 3);
}

TEST(Mixer, ReadsTheGainsAndTheMicrophoneFlagInEveryCycle) {
  MixerRig rig;
  store_gain(rig.mic_volume, 0.5f);
  store_gain(rig.sys_volume, 2.0f);
  rig.clock.script = [&](int cycle) {
    rig.mic_tx.try_send(AudioBlock{{0.2f, 0.2f}});
    rig.sys_tx.try_send(AudioBlock{{0.1f, 0.1f}});
    if (cycle == 2) {
      store_gain(rig.mic_volume, 1.0f);
      store_gain(rig.sys_volume, 0.0f);
    }
    if (cycle == 3) {
      store_flag(rig.mic_active, false);
      rig.sys_tx.try_send(AudioBlock{{0.1f, 0.1f}});
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 3u);
  expect_samples(packets[0].samples, {0.3f, 0.3f}, "first gains");
  expect_samples(packets[1].samples, {0.2f, 0.2f}, "changed gains");
  expect_samples(packets[2].samples, {0.2f, 0.2f, 0.0f, 0.0f}, "length of the backlog");
}

// A block of `n` samples of `v` whose last sample was captured at `ends_at`
// (on the mixer's clock).
AudioBlock captured(size_t n, float v, nanoseconds ends_at) {
  return AudioBlock{std::vector<float>(n, v), ends_at};
}

// Blocks that tell when they were captured are stamped by that, not by the
// cycle that mixes them: a device hands its audio over some time after it
// was captured, and the mixer gathers it up to a cycle later still. With
// the microphone the microphone's instant counts, without it the system
// sound's.
TEST(Mixer, StampsPacketsByWhenTheirAudioWasCaptured) {
  for (const bool with_mic : {true, false}) {
    MixerRig rig;
    store_flag(rig.mic_active, with_mic);
    rig.clock.script = [&](int cycle) {
      const nanoseconds now = rig.clock.now();
      if (with_mic) rig.mic_tx.try_send(captured(960, 0.0f, now - milliseconds(7)));
      // The system sound's own instant, 3 ms later, must not count with a microphone.
      rig.sys_tx.try_send(captured(960, 0.0f, now - milliseconds(with_mic ? 4 : 7)));
      if (cycle == 5) store_flag(rig.stop, true);
    };
    rig.run();
    const auto packets = rig.packets();
    ASSERT_EQ(packets.size(), 5u) << with_mic;
    for (size_t p = 1; p < packets.size(); ++p) {
      // Mixed at (p + 1) × 10 ms; captured up to 7 ms before; 10 ms long.
      const int64_t ends = static_cast<int64_t>(p + 1) * 100'000 - 70'000;
      EXPECT_EQ(packets[p].timestamp, ends - packets[p].duration) << with_mic << " packet " << p;
    }
  }
}

// The system sound's lag behind the microphone, told by the two devices'
// capture instants, is taken up whole; audio that is only newer
// than the mixed microphone audio is not lag and stays. Without capture
// instants the backlog's low-water mark stands for the lag, with a 5 ms
// reserve, as before.
TEST(Mixer, TakesUpTheSystemSoundsLagByTheCaptureInstants) {
  struct Case {
    const char* what;
    bool stamped;
    size_t standing;   // system frames beyond the microphone's, from the first cycle on
    int ahead_ms;      // how much later the system sound's newest sample was captured
    double taken;      // extra system frames mixed after four windows
  };
  const Case cases[] = {
      {"a 4 ms lag, stamped", true, 192, 0, 192},
      {"a 4 ms lag, unstamped: within the reserve", false, 192, 0, 0},
      {"10 ms newer, stamped: no lag", true, 480, 10, 0},
      {"10 ms newer, unstamped: taken for lag", false, 480, 10, 480 - double(DRIFT_RESERVE_FRAMES)},
  };
  for (const Case& c : cases) {
    MixerRig rig;
    constexpr size_t cycles = 4 * DRIFT_WINDOW_CYCLES;
    rig.clock.limit = static_cast<int>(cycles) + 1;
    std::vector<AudioPacket> packets;
    rig.clock.script = [&](int cycle) {
      const size_t n = static_cast<size_t>(cycle) - 1;
      const nanoseconds mic_end = rig.clock.now() - milliseconds(2);
      const nanoseconds sys_end = mic_end + milliseconds(n < (c.stamped ? 1u : 0u) ? 0 : c.ahead_ms);
      AudioBlock mic = filled(960, 0.0f);
      // Stamped, the lag stands from the second cycle on: the first is
      // lined up by the instants, as the start is.
      const size_t from = c.stamped ? 1 : 0;
      AudioBlock sys = n < from    ? numbered_frames(0, 480)
                       : n == from ? numbered_frames(480 * n, c.standing + 480)
                                   : numbered_frames(c.standing + 480 * n, 480);
      if (c.stamped) {
        mic.ends_at = mic_end;
        sys.ends_at = sys_end;
      }
      rig.mic_tx.try_send(std::move(mic));
      rig.sys_tx.try_send(std::move(sys));
      rig.collect(packets);
      if (n + 1 == cycles) store_flag(rig.stop, true);
    };
    rig.run();
    rig.collect(packets);
    ASSERT_EQ(packets.size(), cycles) << c.what;
    const double first = static_cast<double>(packets.back().samples[0]) * 1e6;
    EXPECT_NEAR(first - 480.0 * (cycles - 1), c.taken, 2.0) << c.what;
  }
}

// A streamed microphone whose capture instants step 28 ms back after half
// a second (its first ones were learnt late: a machine busy as the
// recording began delivered its first second late), at once or in two
// reads: the 28 ms its next blocks claim from the time already mixed are
// dropped from its audio, so the packets go on end to end and the sink has
// nothing to take up. Left to the sink's 0.2 %, the sound stood more than
// a quarter frame off the picture for ten seconds. Steps within
// MIC_STEP_LIMIT, steps between bursts and those of a source that holds
// its audio back are left alone.
TEST(Mixer, DropsWhatAStreamedMicrophoneClaimsTwiceWhenItsInstantsStepBack) {
  struct Step {
    int cycle;  // from this cycle on
    int us;     // the instants stand this much further back
  };
  struct Case {
    const char* what;
    size_t frames;  // a block's frames, one block every `every` cycles
    int every;
    std::vector<Step> steps;
    size_t dropped;  // microphone frames missing from the packets
    int64_t latency_us = 20'000;  // what the source holds back
  };
  const Case cases[] = {
      {"10 ms blocks, 28 ms back", 480, 1, {{61, 28'000}}, 1344},
      {"50 ms blocks, 28 ms back", 2400, 5, {{61, 28'000}}, 1344},
      {"10 ms blocks, 21 ms and then 7 ms back", 480, 1, {{61, 21'000}, {63, 7'000}}, 1344},
      {"10 ms blocks, 0.5 ms back", 480, 1, {{61, 500}}, 0},
      {"10 ms blocks, 0.8 ms back three times, 0.4 s apart", 480, 1, {{41, 800}, {81, 800}, {121, 800}}, 0},
      {"300 ms bursts, 28 ms back", 14400, 30, {{61, 28'000}}, 0},
      {"50 ms blocks of a source holding 2 s back, 28 ms back", 2400, 5, {{61, 28'000}}, 0, 2'000'000},
      {"50 ms blocks, 300 ms back", 2400, 5, {{61, 300'000}}, 0},
  };
  for (const Case& c : cases) {
    int largest_us = 0;
    for (const Step& step : c.steps) largest_us = std::max(largest_us, step.us);
    MixerRig rig;
    rig.args.mic_latency->store(c.latency_us);
    constexpr int cycles = 150;
    rig.clock.limit = cycles + 1;
    std::vector<AudioPacket> packets;
    size_t sent = 0;
    rig.clock.script = [&](int cycle) {
      const nanoseconds now = rig.clock.now();
      nanoseconds back{0};
      for (const Step& step : c.steps) {
        if (cycle >= step.cycle) back += std::chrono::microseconds(step.us);
      }
      if (cycle % c.every == 0) {
        AudioBlock mic = numbered_frames(sent, c.frames);
        mic.ends_at = now - milliseconds(2) - back;
        rig.mic_tx.try_send(std::move(mic));
        sent += c.frames;
      }
      // The system sound streams on its own instants, which did not step.
      AudioBlock sys = filled(960, 0.0f);
      sys.ends_at = now - milliseconds(2);
      rig.sys_tx.try_send(std::move(sys));
      rig.collect(packets);
      if (cycle == cycles) store_flag(rig.stop, true);
    };
    rig.run();
    rig.collect(packets);
    ASSERT_FALSE(packets.empty()) << c.what;
    // The microphone frames in the packets, by their numbers: what is
    // missing between two of them was dropped.
    size_t skipped = 0;
    std::optional<size_t> last;
    int64_t worst_overlap = 0;
    for (size_t p = 0; p < packets.size(); ++p) {
      for (size_t i = 0; i < packets[p].samples.size(); i += 2) {
        const double value = packets[p].samples[i];
        if (value == 0.0) continue;  // the system sound alone
        const auto frame = static_cast<size_t>(std::lround(value * 1e6));
        if (last && frame > *last + 1) skipped += frame - *last - 1;
        last = frame;
      }
      if (p > 0) {
        const int64_t ends = packets[p - 1].timestamp + packets[p - 1].duration;
        worst_overlap = std::max(worst_overlap, ends - packets[p].timestamp);
      }
    }
    EXPECT_NEAR(static_cast<double>(skipped), static_cast<double>(c.dropped), 1.0) << c.what;
    // Mended, the packets go on end to end; left alone, the step stays in
    // the stamps, for the sink to follow.
    if (c.dropped > 0) {
      EXPECT_LE(worst_overlap, 1'000) << c.what;
    } else {
      EXPECT_NEAR(worst_overlap, largest_us * 10, 1'000) << c.what;
    }
  }
}

// At the start each source that tells its capture instants begins exactly
// at the start instant: audio from before it loses its head, audio that
// began after it gets silence in front, and the first packet begins at 0.
// Cut by the mixing instant with a 20 ms tolerance and paired by length, the
// two sources began up to 20 ms off their instants, and the sink took
// seconds to close that.
TEST(Mixer, BeginsBothSourcesAtTheStartInstantByWhenTheyWereCaptured) {
  struct Case {
    const char* what;
    int mic_begins_ms;  // each source's first frame, after the start instant
    int sys_begins_ms;
    int sys_late_cycles = 0;  // the system sound's first block comes this many cycles after the microphone's
  };
  const Case cases[] = {
      {"both 18 ms after the start", 18, 18},
      {"the system sound 5 ms earlier", 18, 13},
      {"the system sound 5 ms later", 18, 23},
      {"both from before the start", -5, -12},
      // A busy machine: mixed alone meanwhile, the microphone went on, and
      // the system sound stood early by as much for good.
      {"the system sound's first block a cycle late", 18, 18, 1},
      {"the system sound's first block 50 ms late", -5, 13, 5},
  };
  for (const Case& c : cases) {
    MixerRig rig;
    std::vector<AudioPacket> packets;
    size_t sys_next = 0;
    rig.clock.script = [&](int cycle) {
      if (cycle < 3) return;  // both deliver from the cycle at 30 ms on
      const nanoseconds end = rig.clock.now() - milliseconds(2);
      const auto first_frames = [](int begins_ms) { return static_cast<size_t>(48 * (28 - begins_ms)); };
      AudioBlock mic = filled(2 * (cycle == 3 ? first_frames(c.mic_begins_ms) : 480), 0.0f);
      mic.ends_at = end;
      rig.mic_tx.try_send(std::move(mic));
      const int sys_from = 3 + c.sys_late_cycles;
      if (cycle >= sys_from) {
        const size_t frames =
            cycle == sys_from ? first_frames(c.sys_begins_ms) + 480 * static_cast<size_t>(c.sys_late_cycles) : 480;
        AudioBlock sys = numbered_frames(sys_next, frames);
        sys_next += frames;
        sys.ends_at = end;
        rig.sys_tx.try_send(std::move(sys));
      }
      rig.collect(packets);
      if (cycle == 20) store_flag(rig.stop, true);
    };
    rig.run();
    rig.collect(packets);
    ASSERT_GE(packets.size(), 2u) << c.what;
    EXPECT_EQ(packets[0].timestamp, 0) << c.what;
    std::vector<float> left;
    for (size_t i = 0; i < packets.size(); ++i) {
      for (size_t k = 0; k < packets[i].samples.size(); k += 2) left.push_back(packets[i].samples[k]);
      if (i > 0) {
        EXPECT_NEAR(double(packets[i].timestamp), double(packets[i - 1].timestamp + packets[i - 1].duration),
                    1.0)
            << c.what << ", packet " << i;
      }
    }
    // The system sound's frame captured at the start instant is the mix's
    // first; before a later first frame, silence.
    const size_t silence = c.sys_begins_ms > 0 ? static_cast<size_t>(48 * c.sys_begins_ms) : 0;
    const size_t first = c.sys_begins_ms < 0 ? static_cast<size_t>(-48 * c.sys_begins_ms) : 0;
    ASSERT_GE(left.size(), silence + 100) << c.what;
    for (size_t i = 0; i < silence; ++i) ASSERT_FLOAT_EQ(left[i], 0.0f) << c.what << " [" << i << "]";
    for (size_t i = 0; i < 100; ++i) {
      EXPECT_FLOAT_EQ(left[silence + i], static_cast<float>(static_cast<double>(first + i) * 1e-6)) << c.what;
    }
  }
}

// A timed microphone whose system sound never comes (its device failed)
// waits for it a quarter second at the start, then goes out alone, all of
// it, stamped from its first frame on.
TEST(Mixer, AMicrophoneWaitsAQuarterSecondForTheFirstSystemSoundThenGoesAlone) {
  MixerRig rig;
  std::vector<AudioPacket> packets;
  int first_packet_cycle = 0;
  rig.clock.script = [&](int cycle) {
    rig.mic_tx.try_send(captured(960, 0.5f, rig.clock.now() - milliseconds(2)));
    const size_t before = packets.size();
    rig.collect(packets);
    if (first_packet_cycle == 0 && packets.size() > before) first_packet_cycle = cycle;
    if (cycle == 40) store_flag(rig.stop, true);
  };
  rig.run();
  rig.collect(packets);
  EXPECT_GE(first_packet_cycle, 25);
  size_t samples = 0;
  for (const AudioPacket& packet : packets) samples += packet.samples.size();
  EXPECT_EQ(samples, 40u * 960u);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].timestamp, 0);
}

TEST(Mixer, StampsPacketsWithTheTimeOfTheirFirstSample) {
  MixerRig rig;
  rig.args.start = ORIGIN + nanoseconds(50);
  rig.clock.script = [&](int cycle) {
    // Cycle 1 mixes 557 frames, longer than the 9,999,950 ns since the start.
    if (cycle <= 2) rig.mic_tx.try_send(filled(1114, 0.0f));
    // A late cycle: four cycles' worth of frames arrive together.
    if (cycle == 6) {
      rig.mic_tx.try_send(filled(4 * 960, 0.0f));
      store_flag(rig.stop, true);
    }
  };
  rig.run();
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].timestamp, 0);
  EXPECT_EQ(packets[0].duration, 116041);
  EXPECT_EQ(packets[1].timestamp, 199999 - 116041);  // 19,999,950 ns, truncated
  // Its samples end where it was mixed: it starts 40 ms before, next to the
  // audio before it, instead of leaving a gap.
  EXPECT_EQ(packets[2].duration, 400000);
  EXPECT_EQ(packets[2].timestamp, 599999 - 400000);
}

TEST(Mixer, StopsCleanlyWhenItsClockFails) {
  std::vector<std::string> lines;
  auto previous = set_diagnostics_sink([&](std::string_view line) { lines.emplace_back(line); });
  MixerRig rig;
  rig.clock.limit = 3;
  rig.run();
  set_diagnostics_sink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"Audio mixer stopped: mixer did not stop"}));
}

// The mixer on a thread of its own while this thread feeds it, changes a
// gain and takes the packets: everything sent after the mixer's first sleep
// is mixed exactly once, and the stop ends the thread.
TEST(Mixer, MixesEverythingSentFromAnotherThread) {
  MixerRig rig;
  store_flag(rig.mic_active, false);
  rig.clock.limit = 10'000'000;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  rig.clock.script = [&](int) {
    started.store(true);
    std::this_thread::yield();
  };
  std::thread mixer([&] {
    rig.run();
    done.store(true);
  });
  while (!started.load()) std::this_thread::yield();
  constexpr size_t BLOCKS = 10;
  for (size_t i = 0; i < BLOCKS; ++i) {
    rig.sys_tx.try_send(AudioBlock{{0.25f, 0.25f}});
    store_gain(rig.sys_volume, 2.0f);
  }
  std::vector<float> mixed;
  while (mixed.size() < 2 * BLOCKS && !done.load()) {
    for (const auto& packet : rig.packets())
      mixed.insert(mixed.end(), packet.samples.begin(), packet.samples.end());
    std::this_thread::yield();
  }
  store_flag(rig.stop, true);
  mixer.join();
  for (const auto& packet : rig.packets())
    mixed.insert(mixed.end(), packet.samples.begin(), packet.samples.end());
  ASSERT_EQ(mixed.size(), 2 * BLOCKS);
  for (float x : mixed) EXPECT_TRUE(x == 0.25f || x == 0.5f) << x;
}

}  // namespace
}  // namespace vostrel
