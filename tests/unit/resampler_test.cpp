/*
 * Tests Resampler conversions to 48000 Hz with two channels. convert feeds a signal chunk by chunk
 * through a fresh resampler and collects the output and the frame count of each chunk. sine builds
 * the input signal, and fit_sine, rms and db measure the result. The tests cover refused settings,
 * the output buffer size, malformed chunks, frame counts per chunk and in total, a constant level,
 * the level and frequency of a sine, and the removal of content the output rate cannot hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "recorder/resampler.h"

namespace vostrel {
namespace {

// Runs a stereo signal (the same on both channels) through a fresh resampler
// chunk by chunk and gives the left output and the frame count of every chunk.
struct Converted {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<size_t> per_chunk;
};

// Both channels get the same chunk, and the output buffers are reused for each chunk, with only
// the first n frames copied out.
Converted convert(uint32_t input_rate, const std::vector<float>& signal) {
  auto built = Resampler::create(input_rate, 48000, 2);
  EXPECT_TRUE(built.ok());
  Resampler& resampler = *built;
  std::vector<float> out_left(resampler.max_output_frames());
  std::vector<float> out_right(resampler.max_output_frames());
  Converted result;
  // A trailing part shorter than a chunk is dropped; for example, 52920 frames make 103 chunks of
  // 512, and 184 frames are dropped.
  for (size_t start = 0; start + RESAMPLER_CHUNK_FRAMES <= signal.size(); start += RESAMPLER_CHUNK_FRAMES) {
    const std::span<const float> chunk(signal.data() + start, RESAMPLER_CHUNK_FRAMES);
    const std::span<const float> input[2] = {chunk, chunk};
    const std::span<float> output[2] = {out_left, out_right};
    auto n = resampler.process(input, output);
    EXPECT_TRUE(n.ok());
    // Stops at the first failed chunk, so per_chunk lists only successful chunks.
    if (!n.ok()) break;
    result.per_chunk.push_back(*n);
    result.left.insert(result.left.end(), out_left.begin(),
                       out_left.begin() + static_cast<std::ptrdiff_t>(*n));
    result.right.insert(result.right.end(), out_right.begin(),
                        out_right.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return result;
}

std::vector<float> sine(double frequency, uint32_t rate, double amplitude, size_t frames) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Sample i of a sine sampled at the input rate.
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                     static_cast<double>(i) / static_cast<double>(rate)));
  }
  return out;
}

// Least-squares fit of a sinusoid of `frequency` at 48000 Hz to `samples`:
// its amplitude and the RMS of what the fit leaves over.
struct SineFit {
  double amplitude = 0.0;
  double residual_rms = 0.0;
};

SineFit fit_sine(std::span<const float> samples, double frequency) {
  // The phase step per output frame, at the fixed output rate.
  const double w = 2.0 * std::numbers::pi * frequency / 48000.0;
  double s = 0.0, c = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    s += samples[i] * std::sin(w * static_cast<double>(i));
    c += samples[i] * std::cos(w * static_cast<double>(i));
  }
  const double n = static_cast<double>(samples.size());
  // Twice the mean projections give the sine and cosine coefficients when the samples span whole
  // periods, which is why ANALYSED is a whole number of periods.
  const double a = 2.0 * s / n, b = 2.0 * c / n;
  double residual = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double r =
        samples[i] - (a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i)));
    residual += r * r;
  }
  // The amplitude of a sine and cosine pair is the hypotenuse of their coefficients.
  return {std::hypot(a, b), std::sqrt(residual / n)};
}

double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float x : samples) sum += double{x} * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// An amplitude ratio in decibels; for example, 0.001 gives -60 dB.
double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

// Output frames that still hold the start-up delay (the history starts silent).
constexpr size_t SETTLE_FRAMES = 1024;

// 100 Hz to 48000 Hz is a ratio of 480 and 14400000 Hz a ratio of 1/300, both refused; ratios of 6
// and 1/8 are accepted.
TEST(Resampler, RefusesRatesAndChannelCountsOfZeroAndAbsurdRatios) {
  EXPECT_FALSE(Resampler::create(0, 48000, 2).ok());
  EXPECT_FALSE(Resampler::create(44100, 0, 2).ok());
  EXPECT_FALSE(Resampler::create(44100, 48000, 0).ok());
  EXPECT_FALSE(Resampler::create(100, 48000, 2).ok());
  EXPECT_FALSE(Resampler::create(48000 * 300, 48000, 2).ok());
  EXPECT_TRUE(Resampler::create(8000, 48000, 2).ok());
  EXPECT_TRUE(Resampler::create(384000, 48000, 2).ok());
}

TEST(Resampler, OutputLengthIsChunkTimesRatioTimesTwoPlusTen) {
  struct Case {
    uint32_t rate;
    size_t length;
  };
  // For example, 44100 Hz gives 512 × 48000 / 44100 = 557.28, and 557.28 × 2 + 10 = 1124.56, which
  // the expected value rounds down to 1124.
  for (const Case& c : {Case{44100, 1124}, Case{32000, 1546}, Case{96000, 522}, Case{16000, 3082},
                        Case{8000, 6154}, Case{192000, 266}}) {
    auto built = Resampler::create(c.rate, 48000, 2);
    ASSERT_TRUE(built.ok()) << c.rate;
    EXPECT_EQ(built->max_output_frames(), c.length) << c.rate;
  }
  // A negative ratio gives zero, and a huge one saturates at SIZE_MAX instead of overflowing.
  EXPECT_EQ(resampler_output_length(512, -1.0, 2.0), 0u);
  EXPECT_EQ(resampler_output_length(512, 1e30, 2.0), SIZE_MAX);
}

TEST(Resampler, RejectsChunksOfTheWrongShapeWithATextAndKeepsWorking) {
  auto built = Resampler::create(44100, 48000, 2);
  ASSERT_TRUE(built.ok());
  std::vector<float> short_input(511), input(512), out_a(1124), out_b(1124), small(100);
  {
    const std::span<const float> in[2] = {short_input, input};
    const std::span<float> out[2] = {out_a, out_b};
    auto n = built->process(in, out);
    ASSERT_FALSE(n.ok());
    // The texts name the expected size, the channel and the size actually given.
    EXPECT_EQ(n.error(), "expected 512 input frames in channel 0, got 511");
  }
  {
    const std::span<const float> in[1] = {input};
    const std::span<float> out[2] = {out_a, out_b};
    EXPECT_FALSE(built->process(in, out).ok());
  }
  {
    const std::span<const float> in[2] = {input, input};
    const std::span<float> out[2] = {out_a, small};
    auto n = built->process(in, out);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "expected room for 1124 output frames in channel 1, got 100");
  }
  const std::span<const float> in[2] = {input, input};
  const std::span<float> out[2] = {out_a, out_b};
  // A valid call after three rejected ones still succeeds, so a rejected call leaves the resampler
  // usable.
  EXPECT_TRUE(built->process(in, out).ok());
}

TEST(Resampler, GivesTheFloorOrCeilingPerChunkAndTheRatioOverManyChunks) {
  constexpr size_t CHUNKS = 150;
  // 44101 Hz shares no factor with 48000: its kernels are interpolated per frame.
  for (uint32_t rate : {44100u, 32000u, 96000u, 16000u, 22050u, 88200u, 8000u, 11025u, 192000u, 44101u}) {
    // For example, 44100 Hz gives 557.28 frames per chunk, so each chunk must give 557 or 558, and
    // 150 chunks together about 83592.
    const double expected_per_chunk = 512.0 * 48000.0 / rate;
    const Converted out = convert(rate, std::vector<float>(512 * CHUNKS, 0.25f));
    ASSERT_EQ(out.per_chunk.size(), CHUNKS);
    size_t total = 0;
    for (size_t n : out.per_chunk) {
      EXPECT_TRUE(n == static_cast<size_t>(std::floor(expected_per_chunk)) ||
                  n == static_cast<size_t>(std::ceil(expected_per_chunk)))
          << rate << ": " << n;
      total += n;
    }
    EXPECT_NEAR(static_cast<double>(total), expected_per_chunk * CHUNKS, 2.0) << rate;
  }
}

TEST(Resampler, KeepsAConstantSignalAtItsLevel) {
  for (uint32_t rate : {44100u, 32000u, 96000u, 16000u, 44101u}) {
    const Converted out = convert(rate, std::vector<float>(512 * 40, 0.5f));
    ASSERT_GT(out.left.size(), SETTLE_FRAMES);
    for (size_t i = SETTLE_FRAMES; i < out.left.size(); ++i) {
      // The first SETTLE_FRAMES outputs are skipped; after that, both channels must match exactly.
      ASSERT_NEAR(out.left[i], 0.5f, 1e-5f) << rate << " at " << i;
      ASSERT_EQ(out.left[i], out.right[i]);
    }
  }
}

TEST(Resampler, KeepsTheFrequencyAndLevelOfAOneKilohertzSine) {
  constexpr double AMPLITUDE = 0.5;
  constexpr size_t ANALYSED = 48 * 800;  // a whole number of 1 kHz periods at 48000 Hz
  for (uint32_t rate : {44100u, 32000u, 96000u, 44101u}) {
    // 1.2 seconds of input, which leaves enough output after the settling frames for 0.8 seconds
    // of analysis.
    const size_t frames = static_cast<size_t>(rate) * 12 / 10;
    const Converted out = convert(rate, sine(1000.0, rate, AMPLITUDE, frames));
    ASSERT_GE(out.left.size(), SETTLE_FRAMES + ANALYSED);
    const SineFit fit = fit_sine(std::span<const float>(out.left).subspan(SETTLE_FRAMES, ANALYSED), 1000.0);
    EXPECT_NEAR(db(fit.amplitude / AMPLITUDE), 0.0, 0.1) << rate;
    // A wrong output frequency would leave most of the signal unexplained.
    EXPECT_LT(db(fit.residual_rms / (AMPLITUDE / std::sqrt(2.0))), -60.0) << rate;
  }
}

TEST(Resampler, RemovesWhatTheOutputRateCannotHoldWhenItHalvesTheRate) {
  constexpr double AMPLITUDE = 0.5;
  // 30 kHz lies above the 24 kHz limit of 48000 Hz, so it must be filtered out rather than fold
  // down to 18 kHz.
  const Converted out = convert(96000, sine(30000.0, 96000, AMPLITUDE, 96000));
  ASSERT_GT(out.left.size(), SETTLE_FRAMES * 2);
  const double level = rms(std::span<const float>(out.left).subspan(SETTLE_FRAMES));
  EXPECT_LT(db(level / (AMPLITUDE / std::sqrt(2.0))), -60.0);
}

}  // namespace
}  // namespace vostrel
