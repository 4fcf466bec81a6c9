#include <gtest/gtest.h>

#include <cstdint>

#include "recorder/recording_commands.h"

namespace vostrel {
namespace {

struct EncodedSizeCase {
  uint32_t source_width;
  uint32_t source_height;
  uint32_t target_height;
  EncodedSize expected;
};

TEST(EncodedSize, ScalesDownKeepingTheAspectRatioAndMakesBothSidesEven) {
  const EncodedSizeCase cases[] = {
      {2560, 1440, 1080, {1920, 1080}},
      // 720 / 768 * 1366 = 1280.625 -> 1281 -> even 1282.
      {1366, 768, 720, {1282, 720}},
      // Never scaled up; with the source height the width is the source width.
      {1920, 1080, 2160, {1920, 1080}},
      {1920, 1080, 1080, {1920, 1080}},
      // 0 means the source height; odd sides round up to even.
      {1365, 767, 0, {1366, 768}},
      {1365, 767, 800, {1366, 768}},
      // Halves round away from zero: 1 / 2 * 5 = 2.5 -> 3 -> even 4.
      {5, 2, 1, {4, 2}},
      // 1 / 2 * 3 = 1.5 -> 2; the odd target height 1 becomes 2.
      {3, 2, 1, {2, 2}},
      {1280, 1024, 719, {900, 720}},
      // The largest odd width has no even successor in 32 bits.
      {0xFFFFFFFFu, 1, 0, {0xFFFFFFFEu, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.source_width << "x" << c.source_height << " to " << c.target_height);
    EXPECT_EQ(encoded_size(c.source_width, c.source_height, c.target_height), c.expected);
  }
}

TEST(EncodedSize, RaisesAFrameRateOfZeroToOne) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {30, 30}, {60, 60}};
  for (const auto& [fps, expected] : cases) EXPECT_EQ(effective_fps(fps), expected) << fps;
}

}  // namespace
}  // namespace vostrel
