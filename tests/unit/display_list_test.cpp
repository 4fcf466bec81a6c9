/*
 * Tests the fnv1a_32 hash, the choice of a primary display, cursor blending onto a BGRA frame, and
 * names for unnamed monitors. The cursor cases use a 3x1 cursor over a 4x2 grey frame and check
 * both rows. The naming helper hands each new monitor every display named before it, as the X11
 * listing does.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/cursor_blend.h"
#include "platform/display_list.h"

namespace vostrel {
namespace {

// Each vector pairs a text with its expected 32-bit hash, from the empty string up to a 17-byte
// line, so the start value and the per-byte step are both checked.
TEST(Fnv1a32, MatchesThePublishedTestVectors) {
  struct Vector {
    const char* text;
    uint32_t hash;
  };
  for (const Vector& v : {Vector{"", 0x811c9dc5u}, Vector{"a", 0xe40c292cu}, Vector{"b", 0xe70c2de5u},
                          Vector{"foobar", 0xbf9cf968u}, Vector{"chongo was here!\n", 0xd49930d5u}}) {
    EXPECT_EQ(fnv1a_32(v.text), v.hash) << '"' << v.text << '"';
  }
  EXPECT_EQ(fnv1a_32(std::string_view("\xff", 1)), 0x7a0b824eu) << "bytes are unsigned";
}

// corners holds each display's x and y, flagged its incoming is_primary, and expected the flags
// after settling.
struct PrimaryCase {
  const char* name;
  std::vector<std::pair<int32_t, int32_t>> corners;
  std::vector<bool> flagged;
  std::vector<bool> expected;
};
void PrintTo(const PrimaryCase& c, std::ostream* os) {
  *os << c.name;
}

class PrimaryDisplay : public ::testing::TestWithParam<PrimaryCase> {};

// A flagged display stays primary. If none is flagged, the display at (0, 0) becomes primary, and
// failing that, the first one. An empty list is left alone.
TEST_P(PrimaryDisplay, FallsBackToTheOriginThenTheFirst) {
  const PrimaryCase& c = GetParam();
  std::vector<Display> displays;
  for (size_t i = 0; i < c.corners.size(); ++i) {
    Display d;
    d.x = c.corners[i].first;
    d.y = c.corners[i].second;
    d.is_primary = c.flagged[i];
    displays.push_back(d);
  }
  settle_primary_display(displays);
  std::vector<bool> primary;
  for (const Display& d : displays) primary.push_back(d.is_primary);
  EXPECT_EQ(primary, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryDisplay,
    ::testing::Values(
        PrimaryCase{"FlaggedStays", {{0, 0}, {1920, 0}}, {false, true}, {false, true}},
        PrimaryCase{"NoneFlaggedTakesTheOrigin", {{1920, 0}, {0, 0}}, {false, false}, {false, true}},
        PrimaryCase{"NoneAtTheOriginTakesTheFirst", {{10, 0}, {0, 5}}, {false, false}, {true, false}},
        PrimaryCase{"EmptyListStaysEmpty", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3 × 1 cursor (opaque red, half-transparent premultiplied green, fully
// transparent) over a 4 × 2 frame of grey 100.
struct BlendCase {
  // left and top are the cursor's top-left corner in frame pixels, and may be negative or far past
  // the frame.
  const char* name;
  int64_t left;
  int64_t top;
  std::vector<uint32_t> expected_row0;  // BGRA of each pixel, packed as B | G << 8 | R << 16 | A << 24
};
void PrintTo(const BlendCase& c, std::ostream* os) {
  *os << c.name;
}

class CursorBlend : public ::testing::TestWithParam<BlendCase> {};

// Packs the four bytes at p in B, G, R, A order into one word, the same way expected_row0 is
// written.
uint32_t pixel(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

TEST_P(CursorBlend, CompositesPremultipliedAlphaAndClipsAtTheEdges) {
  const BlendCase& c = GetParam();
  const uint32_t cursor[3] = {0xFFFF0000u, 0x80008000u, 0x00000000u};
  std::vector<uint8_t> frame(4 * 2 * 4, 100);
  // The stride of 16 is 4 pixels times 4 bytes, so row 1 starts at byte offset 16.
  blend_cursor(frame.data(), 4, 2, 16, CursorImage{3, 1, cursor}, c.left, c.top);
  std::vector<uint32_t> row0, row1;
  for (int x = 0; x < 4; ++x) row0.push_back(pixel(&frame[x * 4]));
  for (int x = 0; x < 4; ++x) row1.push_back(pixel(&frame[16 + x * 4]));
  EXPECT_EQ(row0, c.expected_row0);
  EXPECT_EQ(row1, std::vector<uint32_t>(4, 0x64646464u)) << "the second row is untouched";
}

// Grey 100 is 0x64 in all four bytes, alpha included.
constexpr uint32_t kGrey = 0x64646464u;
constexpr uint32_t kRed = 0xFFFF0000u;
// 100 × 127 / 255 rounds to 50: B 50, G 128 + 50, R 50, A 128 + 50.
constexpr uint32_t kHalfGreen = 0xB232B232u;

// Inside at x = 1 puts red at pixel 1, half green at pixel 2, and the clear pixel over pixel 3,
// which stays grey. At -1, red is clipped and green lands on pixel 0. At 3, only red fits. At top
// -1 the cursor's only row lies above the frame.
INSTANTIATE_TEST_SUITE_P(Positions, CursorBlend,
                         ::testing::Values(BlendCase{"Inside", 1, 0, {kGrey, kRed, kHalfGreen, kGrey}},
                                           BlendCase{"ClippedLeft", -1, 0, {kHalfGreen, kGrey, kGrey, kGrey}},
                                           BlendCase{"ClippedRight", 3, 0, {kGrey, kGrey, kGrey, kRed}},
                                           BlendCase{"Above", 0, -1, {kGrey, kGrey, kGrey, kGrey}},
                                           BlendCase{"FarOutside", 1000, 1000, {kGrey, kGrey, kGrey, kGrey}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names of unnamed monitors, listed in the server's order as the X11
// enumeration does: each is named with the displays listed before it.
std::vector<std::string> names_of(
    const std::vector<std::pair<std::vector<std::string>, MonitorHandle>>& monitors) {
  std::vector<Display> listed;
  std::vector<std::string> names;
  // Each monitor's name is chosen against the displays already listed, so a later duplicate can be
  // told apart.
  for (const auto& [outputs, rect] : monitors) {
    Display d;
    d.name = unnamed_display_name(outputs, rect, listed);
    names.push_back(d.name);
    listed.push_back(d);
  }
  return names;
}

// A monitor with outputs is named from them, joined with "+". One without outputs is named by its
// rectangle, as WxH followed by signed x and y offsets, so negative offsets appear as -1280-4. A
// repeated name gets #2, #3, and the unnamed left monitor keeps its name when other monitors are
// listed before it.
TEST(UnnamedDisplayName, StaysTheSameWhenAMonitorIsAddedBeforeIt) {
  const MonitorHandle left{0, 0, 1920, 1080}, right{1920, 0, 1280, 1024};
  EXPECT_EQ(names_of({{{"DP-1"}, right}, {{}, left}}),
            (std::vector<std::string>{"monitor-DP-1", "monitor-1920x1080+0+0"}));
  EXPECT_EQ(names_of({{{"HDMI-1", "HDMI-2"}, left}, {{"DP-1"}, right}, {{}, left}}),
            (std::vector<std::string>{"monitor-HDMI-1+HDMI-2", "monitor-DP-1", "monitor-1920x1080+0+0"}))
      << "a monitor of two outputs added first";
  EXPECT_EQ(names_of({{{}, MonitorHandle{-1280, -4, 1280, 720}}}),
            (std::vector<std::string>{"monitor-1280x720-1280-4"}));
  EXPECT_EQ(names_of({{{}, left}, {{}, left}, {{}, left}}),
            (std::vector<std::string>{"monitor-1920x1080+0+0", "monitor-1920x1080+0+0#2",
                                      "monitor-1920x1080+0+0#3"}))
      << "the same rectangle twice still gives two displays";
}

}  // namespace
}  // namespace vostrel
