#include "platform/linux/ffmpeg/x264_costs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "integration/temp_dir.h"
#include "platform/linux/ffmpeg/x264_settings.h"

namespace vostrel {
namespace {

// Costs per 1920x1080 frame (veryfast, superfast, ultrafast) of a fast CPU,
// of this slower one, and of one half as fast again.
const X264Costs kFast{{25, 12, 7}};
const X264Costs kSlow{{65, 31, 17}};
const X264Costs kHalfAsFast{{130, 62, 34}};

// The heaviest preset that fits 35 % of the cores (ultrafast when none
// does), and three times the cores it needs as frame threads, at least 4,
// within 2 and the cores, at most 8.
TEST(X264Choice, TakesTheHeaviestPresetThatLeavesRoomOnTheCoresFromTheMeasuredCosts) {
  struct Case {
    const char* machine;
    X264Costs costs;
    uint32_t width, height, fps;
    unsigned cores;
    const char* preset;
    int threads;
  };
  const Case cases[] = {
      {"fast CPU", kFast, 1920, 1080, 60, 8, "veryfast", 5},
      {"slow CPU", kSlow, 1920, 1080, 60, 8, "superfast", 6},
      {"slow CPU", kSlow, 1920, 1080, 30, 8, "veryfast", 6},
      {"half as fast", kHalfAsFast, 1920, 1080, 60, 8, "ultrafast", 7},
      {"half as fast", kHalfAsFast, 1920, 1080, 30, 8, "superfast", 6},
      {"2 cores, slow CPU", kSlow, 1920, 1080, 60, 2, "ultrafast", 2},
      {"2 cores, fast CPU", kFast, 1920, 1080, 30, 2, "superfast", 2},
      {"4K30, slow CPU", kSlow, 3840, 2160, 30, 8, "ultrafast", 7},
      {"4K30, fast CPU, 16 cores", kFast, 3840, 2160, 30, 16, "veryfast", 8},
      {"4K30, 4 cores", kSlow, 3840, 2160, 30, 4, "ultrafast", 4},
      {"720p60, slow CPU", kSlow, 1280, 720, 60, 8, "veryfast", 6},
      {"720p60, slow CPU, 2 cores", kSlow, 1280, 720, 60, 2, "ultrafast", 2},
      {"720p60, fast CPU, 2 cores", kFast, 1280, 720, 60, 2, "veryfast", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.machine << ": " << c.width << "x" << c.height << "@" << c.fps << " on " << c.cores);
    X264Settings chosen = choose_x264_settings(c.width, c.height, c.fps, c.cores, c.costs);
    EXPECT_EQ(chosen.preset, c.preset);
    EXPECT_FALSE(chosen.zerolatency);
    EXPECT_EQ(chosen.threads, c.threads);
  }
}

TEST(X264Costs, AFileReadsBackOnlyWhenWholeAndWrittenForThisMachine) {
  const std::string machine = "Some CPU; 8 cores; FFmpeg 6.1; libavcodec 3940198";
  const std::string text = format_x264_costs(kSlow, machine);
  EXPECT_EQ(parse_x264_costs(text, machine), kSlow);

  const std::string valid_head = "vostrel x264 costs 1\nmachine " + machine + "\n";
  const std::string damaged[] = {
      "",
      text.substr(0, text.size() - 1),  // cut short
      text.substr(0, text.size() / 2),
      text + "veryfast 10\n",
      "vostrel x264 costs 2\n" + text.substr(text.find('\n') + 1),
      valid_head + "veryfast 65\nsuperfast 30\n",
      valid_head + "superfast 30\nveryfast 65\nultrafast 17\n",
      valid_head + "veryfast 65\nsuperfast 30\nultrafast nan\n",
      valid_head + "veryfast 65\nsuperfast -3\nultrafast 17\n",
      valid_head + "veryfast 65\nsuperfast 0\nultrafast 17\n",
      valid_head + "veryfast 65x\nsuperfast 30\nultrafast 17\n",
      valid_head + "veryfast 1e9\nsuperfast 30\nultrafast 17\n",
      valid_head + "veryfast\nsuperfast 30\nultrafast 17\n",
      valid_head + "veryfast65\nsuperfast 30\nultrafast 17\n",
      std::string("vostrel x264 costs 1\0\n", 22) + "machine " + machine + "\n",
  };
  for (const std::string& d : damaged) EXPECT_FALSE(parse_x264_costs(d, machine)) << d;
  EXPECT_FALSE(parse_x264_costs(text, "Other CPU; 8 cores; FFmpeg 6.1; libavcodec 3940198"));
  EXPECT_EQ(x264_cost_machine().find('\n'), std::string::npos);
}

// The real encoder, one thread: each preset costs something, and a lighter
// one less than a heavier one.
TEST(X264Costs, TheMeasurementOrdersThePresetsByWhatTheyCost) {
  const X264Costs measured = measure_x264_costs();
  EXPECT_GT(measured.ms_per_1080p_frame[2], 0.1);
  EXPECT_GT(measured.ms_per_1080p_frame[1], measured.ms_per_1080p_frame[2]);
  EXPECT_GT(measured.ms_per_1080p_frame[0], measured.ms_per_1080p_frame[1]);
}

// The program's path: kept costs are read at the start; a recording whose
// encoder fell behind raises its preset's cost (and keeps the order), so
// the next recording's choice is lighter, in this run and in the file.
TEST(X264Costs, ARecordingThatFellBehindMakesTheNextChoiceLighter) {
  fakes::TempDir dir;
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  const std::filesystem::path file = x264_cost_file();
  EXPECT_EQ(file, dir.path() / "vostrel" / "x264-costs");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << format_x264_costs(kSlow, x264_cost_machine());

  note_x264_fell_behind("veryfast", 1.6);  // not started: nothing learnt
  EXPECT_EQ(current_x264_costs(), assumed_x264_costs());

  start_x264_cost_measurement(std::chrono::milliseconds(0));
  EXPECT_EQ(current_x264_costs(), kSlow);
  EXPECT_EQ(choose_x264_settings(1920, 1080, 30, 8, current_x264_costs()).preset, "veryfast");

  note_x264_fell_behind("superfast", 3.0);  // raised at most twofold, veryfast no lower
  const X264Costs raised = current_x264_costs();
  EXPECT_DOUBLE_EQ(raised.ms_per_1080p_frame[1], 62);
  EXPECT_DOUBLE_EQ(raised.ms_per_1080p_frame[0], 65);
  EXPECT_DOUBLE_EQ(raised.ms_per_1080p_frame[2], 17);
  note_x264_fell_behind("veryfast", 1.7);
  EXPECT_DOUBLE_EQ(current_x264_costs().ms_per_1080p_frame[0], 110.5);
  EXPECT_EQ(choose_x264_settings(1920, 1080, 30, 8, current_x264_costs()).preset, "superfast");

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(parse_x264_costs(text.str(), x264_cost_machine()), current_x264_costs());
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace vostrel
