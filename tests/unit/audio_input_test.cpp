/*
 * Tests AudioInputState through mic_data_callback and loopback_data_callback, which turn each
 * device buffer into stereo 48000 Hz AudioBlocks on a bounded queue. Input bundles a state with
 * its queue and mute flag, so the tests can feed interleaved buffers, then drain the receiving end
 * and inspect the blocks and the left/right samples still waiting. A 48000 Hz device passes
 * straight through, while other rates are gathered into 512-frame chunks for the resampler, with
 * any remainder kept for the next call. Muted buffers become zeros of the same duration and leave
 * the waiting samples alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "recorder/audio_input.h"

namespace vostrel {
namespace {

// A capture stream's state with its own queue and mute flag.
struct Input {
  // The queue and flag are declared before state, so they exist when state is built from them.
  // State gets the sending end, and the test keeps the receiving end in queue.second.
  explicit Input(uint32_t rate, size_t channels = 2, size_t capacity = CHUNK_QUEUE_CAPACITY)
      : queue(make_bounded_queue<AudioBlock>(capacity)),
        muted(make_flag(false)),
        state(queue.first, muted, channels, rate) {}

  // Drains everything queued so far, so each call returns only the blocks sent since the previous
  // call.
  std::vector<AudioBlock> blocks() { return queue.second.drain(); }
  std::pair<AudioBlockSender, AudioBlockReceiver> queue;
  SharedFlag muted;
  AudioInputState state;
};

struct CapturedLines {
  CapturedLines() {
    // Routes diagnostics into lines and keeps the old sink, which the destructor puts back so
    // lines written after this object is gone do not reach its vector.
    previous = set_diagnostics_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLines() { set_diagnostics_sink(previous); }
  std::vector<std::string> lines;
  DiagnosticsSink previous;
};

// Deterministic stereo noise, interleaved, different on the two channels.
std::vector<float> noise(size_t frames, uint32_t seed = 1) {
  std::vector<float> out(frames * 2);
  for (float& x : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the generator, divided by 2^24, give a value in [0, 1); subtracting 0.5
    // centres it on zero.
    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  return out;
}

std::vector<float> concatenate(const std::vector<AudioBlock>& blocks) {
  std::vector<float> out;
  for (const auto& block : blocks) out.insert(out.end(), block.samples.begin(), block.samples.end());
  return out;
}

std::span<const float> frames_of(const std::vector<float>& stereo, size_t first, size_t count) {
  // Assumes two interleaved channels, so frame `first` starts at float index 2 * first.
  return std::span<const float>(stereo).subspan(first * 2, count * 2);
}

TEST(AudioInputState, SizesTheResamplerOutputForTheDeviceRate) {
  struct Case {
    uint32_t rate;
    bool resampler;
    size_t length;
  };
  // 48000 Hz needs no resampler, and neither 0 Hz nor 100 Hz gets one; in those cases both output
  // buffers stay empty. Every case reports 48000 Hz output.
  const Case cases[] = {{44100, true, 1124}, {32000, true, 1546}, {96000, true, 522}, {16000, true, 3082},
                        {48000, false, 0},   {0, false, 0},       {100, false, 0}};
  for (const Case& c : cases) {
    Input input(c.rate);
    EXPECT_EQ(input.state.resampler.has_value(), c.resampler) << c.rate;
    EXPECT_EQ(input.state.out_buffers[0].size(), c.length) << c.rate;
    EXPECT_EQ(input.state.out_buffers[1].size(), c.length) << c.rate;
    EXPECT_EQ(input.state.output_rate, 48000u);
    EXPECT_TRUE(input.state.left.empty());
  }
}

TEST(AudioInputState, SendsEveryBufferOfA48000HzDeviceAsOneStereoBlock) {
  struct Case {
    size_t channels;
    std::vector<float> buffer;
    AudioBlock block;
  };
  // Mono is copied into both output channels. With six channels only the first two of each frame
  // are kept, so frames 1–6 and 7–12 give 1, 2, 7, 8.
  const Case cases[] = {
      {2, {0.1f, 0.2f, 0.3f, 0.4f}, AudioBlock{{0.1f, 0.2f, 0.3f, 0.4f}}},
      {1, {0.1f, 0.2f}, AudioBlock{{0.1f, 0.1f, 0.2f, 0.2f}}},
      {6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, AudioBlock{{1, 2, 7, 8}}},
  };
  for (const Case& c : cases) {
    Input input(48000, c.channels);
    mic_data_callback(input.state, c.buffer);
    loopback_data_callback(input.state, c.buffer);
    EXPECT_EQ(input.blocks(), (std::vector<AudioBlock>{c.block, c.block})) << c.channels;
  }
}

TEST(AudioInputState, ResamplesOnlyWholeChunksAndKeepsTheRestWaiting) {
  Input input(44100);
  const std::vector<float> signal = noise(3000);
  // 511 frames is one short of a 512-frame chunk, so nothing is resampled and all of it waits.
  mic_data_callback(input.state, frames_of(signal, 0, 511));
  EXPECT_TRUE(input.blocks().empty());
  EXPECT_EQ(input.state.left.size(), 511u);

  mic_data_callback(input.state, frames_of(signal, 511, 1));
  auto blocks = input.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // 512 frames at 44100 Hz stand for 512 × 48000 / 44100 ≈ 557.3 frames at 48000 Hz, which is 557
  // or 558 stereo frames.
  EXPECT_TRUE(blocks[0].samples.size() == 1114 || blocks[0].samples.size() == 1116)
      << blocks[0].samples.size();
  EXPECT_TRUE(input.state.left.empty());

  // Four whole chunks and 100 frames over: the four go out as one block.
  mic_data_callback(input.state, frames_of(signal, 512, 2148));
  blocks = input.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NEAR(static_cast<double>(blocks[0].samples.size()), 4 * 1115.0, 4.0);
  EXPECT_EQ(input.state.left.size(), 100u);
  EXPECT_EQ(input.state.right.size(), 100u);
  EXPECT_EQ(input.state.left[0], signal[2560 * 2]);
  EXPECT_EQ(input.state.right[99], signal[2659 * 2 + 1]);
}

TEST(AudioInputState, GivesTheSameOutputHoweverTheInputIsSplit) {
  const std::vector<float> signal = noise(20000, 7);
  Input even(44100), uneven(44100);
  for (size_t first = 0; first < 20000; first += 441) {
    loopback_data_callback(even.state, frames_of(signal, first, std::min<size_t>(441, 20000 - first)));
  }
  const size_t sizes[] = {1, 511, 2, 1500, 37, 1024, 3000, 5};
  size_t first = 0;
  for (size_t i = 0; first < 20000; ++i) {
    const size_t count = std::min(sizes[i % std::size(sizes)], 20000 - first);
    loopback_data_callback(uneven.state, frames_of(signal, first, count));
    first += count;
  }
  const auto expected = concatenate(even.blocks());
  // 39 whole chunks of 512 frames.
  EXPECT_NEAR(static_cast<double>(expected.size() / 2), 39 * 512 * 48000.0 / 44100.0, 2.0);
  EXPECT_EQ(concatenate(uneven.blocks()), expected);
}

// A fixed-latency source hands over seconds in one buffer: all of it reaches
// the mixer, however many resampler chunks it makes.
TEST(AudioInputState, ABurstOfTwoSecondsInOneBufferArrivesWhole) {
  for (uint32_t rate : {44100u, 48000u}) {
    // The queue holds only four blocks, while two seconds at 44100 Hz make 172 whole chunks, so
    // they have to leave in at most four blocks or be dropped. The tolerance allows one chunk
    // still waiting, plus rounding.
    Input input(rate, 2, 4);
    mic_data_callback(input.state, noise(2 * rate));
    const std::vector<float> arrived = concatenate(input.blocks());
    EXPECT_NEAR(static_cast<double>(arrived.size() / 2), 2 * 48000.0, 48000.0 * 512 / rate + 2) << rate;
  }
}

TEST(AudioInputState, MutedBuffersSendSilenceOfTheSameDuration) {
  struct Case {
    uint32_t rate;
    size_t channels;
    size_t frames;
    size_t zeros;
  };
  // Silence lasts as long as the buffer did. 441 frames at 44100 Hz are 10 ms, which is 480 stereo
  // frames or 960 zeros. 10 frames at 100 Hz are 0.1 s, which is 4800 frames or 9600 zeros. The
  // device's channel count does not change the result.
  const Case cases[] = {{44100, 2, 441, 960}, {44100, 2, 448, 974}, {48000, 2, 480, 960},
                        {32000, 1, 320, 960}, {96000, 6, 960, 960}, {100, 2, 10, 9600}};
  for (const Case& c : cases) {
    Input input(c.rate, c.channels);
    store_flag(input.muted, true);
    mic_data_callback(input.state, std::vector<float>(c.frames * c.channels, 0.5f));
    const auto blocks = input.blocks();
    ASSERT_EQ(blocks.size(), 1u) << c.rate;
    EXPECT_EQ(blocks[0], AudioBlock{std::vector<float>(c.zeros, 0.0f)}) << c.rate;
  }
}

// Muted buffers of 448 frames at 44100 Hz stand for 487.6 frames each: the
// fraction goes on to the next buffer, so the silence keeps the device's pace.
TEST(AudioInputState, MutedBuffersInARowKeepTheDevicesPace) {
  Input input(44100);
  store_flag(input.muted, true);
  for (int i = 0; i < 5; ++i) mic_data_callback(input.state, std::vector<float>(448 * 2, 0.5f));
  std::vector<size_t> frames;
  for (const AudioBlock& block : input.blocks()) frames.push_back(block.samples.size() / 2);
  // 448 × 48000 / 44100 ≈ 487.62. The running totals 487.6, 975.2, 1462.9, 1950.5 and 2438.1
  // truncate to 487, 975, 1462, 1950 and 2438, and the differences between them are the block
  // lengths.
  EXPECT_EQ(frames, (std::vector<size_t>{487, 488, 487, 488, 488}));  // 2438.1 in all
}

TEST(AudioInputState, MutingLeavesWaitingSamplesAndHistoryForTheUnmute) {
  const std::vector<float> signal = noise(600, 3);
  Input reference(44100), muted(44100);
  mic_data_callback(reference.state, frames_of(signal, 0, 300));
  mic_data_callback(reference.state, frames_of(signal, 300, 300));

  mic_data_callback(muted.state, frames_of(signal, 0, 300));
  store_flag(muted.muted, true);
  // This muted buffer comes out as 960 zeros, while the 300 waiting frames stay where they are.
  mic_data_callback(muted.state, noise(441, 9));
  EXPECT_EQ(muted.state.left.size(), 300u);
  EXPECT_EQ(muted.blocks(), (std::vector<AudioBlock>{AudioBlock{std::vector<float>(960, 0.0f)}}));
  store_flag(muted.muted, false);
  mic_data_callback(muted.state, frames_of(signal, 300, 300));

  const auto expected = reference.blocks();
  ASSERT_EQ(expected.size(), 1u);
  // The unmuted buffer completes the same chunk as in the reference, so muting touched neither the
  // waiting samples nor the resampler's history.
  EXPECT_EQ(muted.blocks(), expected);
}

// A block carries the capture instant of its own last sample: the device's
// instant for a buffer sent as it came (48000 Hz, or muted), and for a
// resampled one that instant less the samples still waiting for a full
// chunk and the resampler's delay, which are newer than the block.
TEST(AudioInputState, StampsEachBlockWithTheCaptureInstantOfItsLastSample) {
  using std::chrono::nanoseconds;
  const nanoseconds at = std::chrono::seconds(100);
  struct Case {
    const char* what;
    uint32_t rate;
    bool muted;
    int64_t earlier_ns;  // how long before `at` the block's last sample was captured
  };
  const Case cases[] = {
      {"48000 Hz", 48000, false, 0},
      {"muted 44100 Hz", 44100, true, 0},
      // 882 frames in: one chunk of 512 out, 370 waiting, a delay of 64.
      {"44100 Hz", 44100, false, (370 + 64) * int64_t{1'000'000'000} / 44100},
  };
  for (const Case& c : cases) {
    Input input(c.rate);
    store_flag(input.muted, c.muted);
    const std::vector<float> buffer = noise(882);
    mic_data_callback(input.state, buffer, at);
    const auto blocks = input.blocks();
    ASSERT_EQ(blocks.size(), 1u) << c.what;
    EXPECT_EQ(blocks[0].ends_at, at - nanoseconds(c.earlier_ns)) << c.what;
  }
  // A device that cannot tell gives blocks that cannot either.
  Input input(44100);
  loopback_data_callback(input.state, noise(882));
  const auto blocks = input.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].ends_at, std::nullopt);
}

TEST(AudioInputState, DropsTheNewestBlockOfAFullQueueWithoutALine) {
  CapturedLines captured;
  Input input(48000);
  // One send more than the capacity, so the last send finds the queue full.
  for (int i = 0; i <= static_cast<int>(CHUNK_QUEUE_CAPACITY); ++i) {
    const float v = static_cast<float>(i);
    mic_data_callback(input.state, std::vector<float>{v, v});
  }
  const auto blocks = input.blocks();
  ASSERT_EQ(blocks.size(), CHUNK_QUEUE_CAPACITY);
  // The kept blocks are the earliest ones; the final block is dropped and no line is written.
  EXPECT_EQ(blocks.back(), (AudioBlock{{99.0f, 99.0f}}));
  EXPECT_TRUE(captured.lines.empty());
}

TEST(AudioInputState, KeepsGoingWhenTheMixerIsGone) {
  CapturedLines captured;
  Input input(44100);
  input.queue.second.close();
  mic_data_callback(input.state, noise(2000));
  // 2000 = 3 × 512 + 464: chunks are still taken out while the receiver is closed, and no line is
  // written.
  EXPECT_EQ(input.state.left.size(), 2000u - 3 * 512);
  EXPECT_TRUE(captured.lines.empty());
}

TEST(AudioInputState, WritesOneLinePerFailedChunkAndTriesTheNext) {
  CapturedLines captured;
  Input mic(44100), desktop(44100);
  // Shrinking one channel's output buffer below the 1124 frames the state allocates makes every
  // resample of that stream fail.
  mic.state.out_buffers[0].resize(10);
  desktop.state.out_buffers[1].resize(10);
  mic_data_callback(mic.state, noise(1024));
  loopback_data_callback(desktop.state, noise(600));
  EXPECT_TRUE(mic.blocks().empty());
  EXPECT_TRUE(desktop.blocks().empty());
  const std::string mic_line =
      "Mic resampler error: expected room for 1124 output frames in channel 0, got 10";
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{mic_line, mic_line,
                                      "Desktop resampler error: expected room for 1124 output frames in "
                                      "channel 1, got 10"}));
  // Failed chunks are still taken out. The mic's 1024 frames made two chunks and two lines,
  // leaving none; the desktop's 600 made one, leaving 88.
  EXPECT_EQ(mic.state.left.size(), 0u);
  EXPECT_EQ(desktop.state.left.size(), 88u);
}

TEST(AudioInputState, DropsUnmutedAudioWhenNoResamplerCouldBeBuilt) {
  CapturedLines captured;
  Input refused(100);
  // 100 Hz gets no resampler, so unmuted audio is dropped without a line.
  mic_data_callback(refused.state, noise(1000));
  EXPECT_TRUE(refused.blocks().empty());

  // Without a rate or a channel count there is no duration to stand for.
  Input no_rate(0), no_channels(48000, 0);
  store_flag(no_rate.muted, true);
  store_flag(no_channels.muted, true);
  for (Input* input : {&no_rate, &no_channels}) {
    mic_data_callback(input->state, noise(100));
    EXPECT_TRUE(input->blocks().empty());
  }
  EXPECT_TRUE(captured.lines.empty());
  // The same limits apply up front: zero channels or a zero rate are rejected, and one channel at
  // 44100 Hz is accepted.
  EXPECT_FALSE(audio_input_format_supported(0, 48000));
  EXPECT_FALSE(audio_input_format_supported(2, 0));
  EXPECT_TRUE(audio_input_format_supported(1, 44100));
}

}  // namespace
}  // namespace vostrel
