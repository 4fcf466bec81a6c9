#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "recorder/sample_conversion.h"

namespace vostrel {
namespace {

struct ConversionCase {
  const char* name;
  size_t channels;
  std::vector<float> input;
  std::vector<float> expected;
};

TEST(SampleConversion, MakesInterleavedStereoFromEveryChannelLayout) {
  const std::vector<ConversionCase> cases = {
      {"mono doubles every sample", 1, {0.1f, -0.2f, 0.3f}, {0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}},
      {"stereo is copied", 2, {0.1f, -0.2f, 0.3f, -0.4f}, {0.1f, -0.2f, 0.3f, -0.4f}},
      {"stereo half frame is completed with 0", 2, {0.1f, -0.2f, 0.3f}, {0.1f, -0.2f, 0.3f, 0.0f}},
      {"six channels keep the first two of every frame",
       6,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 7, 8}},
      {"six channels, short last frame of one", 6, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 7, 0}},
      {"six channels, short last frame of three", 6, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 7, 8}},
      {"three channels", 3, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
      {"empty buffer", 6, {}, {}},
      {"no channels gives nothing", 0, {1, 2, 3}, {}},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(to_stereo(c.input, c.channels), c.expected) << c.name;
  }
}

TEST(SampleConversion, NamedConversionsAgreeWithTheDispatch) {
  const std::vector<float> samples = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
  EXPECT_EQ(mono_to_stereo(samples), to_stereo(samples, 1));
  EXPECT_EQ(stereo_copy(samples), to_stereo(samples, 2));
  EXPECT_EQ(frames_to_stereo(samples, 3), to_stereo(samples, 3));
}

TEST(SampleConversion, MutedBuffersStandForTheSameDurationAt48000) {
  struct Case {
    uint32_t rate;
    size_t channels;
    size_t samples;
    uint64_t frames;
  };
  const Case cases[] = {
      {48000, 2, 960, 480},  // 10 ms at the output rate: unchanged
      {44100, 2, 882, 480},  // 441 frames
      {44100, 2, 896, 487},  // 448 frames: 487.6 truncated
      {44100, 2, 897, 487},  // the half frame at the end does not count
      {32000, 1, 320, 480}, {96000, 2, 1920, 480}, {16000, 6, 960, 480}, {8000, 1, 1, 6},
      {44100, 2, 0, 0},     {0, 2, 960, 0},  // no rate: no duration, and no division by zero
      {44100, 0, 960, 0},
  };
  for (const Case& c : cases) {
    uint64_t carry = 0;
    EXPECT_EQ(muted_output_frames(c.samples, c.channels, c.rate, carry), c.frames)
        << c.rate << " Hz, " << c.channels << " ch, " << c.samples << " samples";
  }
}

// What one buffer's truncation leaves goes to the next, so muted audio keeps
// the device's pace: 100 buffers of 448 frames at 44100 Hz are 48761.9 frames
// at 48000, not 100 × 487.
TEST(SampleConversion, MutedBuffersInARowLastAsLongAsTheDeviceDelivered) {
  uint64_t carry = 0;
  EXPECT_EQ(muted_output_frames(896, 2, 44100, carry), 487u);
  EXPECT_EQ(muted_output_frames(896, 2, 44100, carry), 488u);  // 975.2 in all
  uint64_t total = 975;
  for (int i = 2; i < 100; ++i) total += muted_output_frames(896, 2, 44100, carry);
  EXPECT_EQ(total, uint64_t{100} * 448 * 48000 / 44100);
  EXPECT_LT(carry, 44100u);
}

}  // namespace
}  // namespace vostrel
