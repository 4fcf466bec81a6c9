/*
 * Tests start_recording through the RecorderTest fixture's fakes: a settable clock_, known
 * folders_, displays_ and a pipeline_ that keeps each run's RecordingInputs. The first group
 * checks how the output path is built: chosen or default folder, created parents, names that never
 * replace an entry, non-UTF-8 folders, and whole-second stamps. The display group checks which
 * display is probed and which sizes and settings reach the recording. The failure group checks
 * that each refusal answers with a text and starts no thread and sets no stop flag. Loops call
 * stop_recording between starts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "recorder_fixture.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;

using StartRecordingPaths = RecorderTest;
using StartRecordingDisplays = RecorderTest;
using StartRecordingFailures = RecorderTest;

// Writes some content so a regular file exists at the path; the tests use it to occupy a name or
// to block a folder.
void touch(const fs::path& path) {
  std::ofstream(path) << "earlier recording";
}

TEST_F(StartRecordingPaths, JoinsTheFileToTheFolderWithOneSlash) {
  clock_.set_unix_seconds(1700000000);
  const std::string rec = (root_ / "Rec").string();
  // With or without a trailing slash, the answer must hold exactly one separator before the file
  // name.
  for (const std::string& save_dir : {rec + "/", rec}) {
    SCOPED_TRACE(save_dir);
    StartRecordingArgs args;
    args.save_dir = save_dir;
    Result<std::string> path = start(args);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, rec + "/Vostrel_1700000000.mp4");
    // Stopping and removing the file lets the next iteration reuse the same name, without it being
    // bumped to a -1 suffix.
    stop_recording(env());
    fs::remove(*path);
  }
}

TEST_F(StartRecordingPaths, UsesTheVostrelFolderInVideosWhenNoFolderIsChosen) {
  clock_.set_unix_seconds(1700000123);
  const fs::path expected_folder = root_ / "Videos" / "Vostrel";
  for (const std::optional<std::string>& save_dir :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(save_dir ? "empty saveDir" : "no saveDir");
    // Removing the folder first makes each case prove that start creates the default folder
    // itself.
    fs::remove_all(expected_folder);
    StartRecordingArgs args;
    args.save_dir = save_dir;
    Result<std::string> path = start(args);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, path_in(expected_folder, "Vostrel_1700000123.mp4"));
    EXPECT_TRUE(fs::is_directory(expected_folder));
    stop_recording(env());
  }
}

// Three nested folders are missing, and all of them must exist after one start.
TEST_F(StartRecordingPaths, CreatesEveryMissingParentOfTheChosenFolder) {
  StartRecordingArgs args;
  args.save_dir = (root_ / "a" / "b" / "c").string();
  Result<std::string> path = start(args);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
}

TEST_F(StartRecordingPaths, NeverReplacesAnExistingFile) {
  clock_.set_unix_seconds(1700000000);
  const fs::path folder = root_ / "Rec";
  fs::create_directories(folder);
  StartRecordingArgs args;
  args.save_dir = folder.string();

  // The plain name is taken, so the first free suffix is -1.
  touch(folder / "Vostrel_1700000000.mp4");
  Result<std::string> first = start(args);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, path_in(folder, "Vostrel_1700000000-1.mp4"));
  stop_recording(env());

  // A later start in the same second, after the first recording wrote its
  // file, and with a dangling link in the way: each existing entry is skipped.
  touch(folder / "Vostrel_1700000000-1.mp4");
  // The link points nowhere but still counts as an existing entry, so the counter skips -2 and
  // lands on -3.
  fs::create_symlink(folder / "nowhere", folder / "Vostrel_1700000000-2.mp4");
  Result<std::string> second = start(args);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, path_in(folder, "Vostrel_1700000000-3.mp4"));

  // The second run must be given the same path in both the answered text and the native path form.
  const std::vector<RecordingInputs> runs = pipeline_.wait_for_runs(2);
  EXPECT_EQ(runs[1].output_path, *second);
  EXPECT_EQ(runs[1].output_file, folder / "Vostrel_1700000000-3.mp4");
}

TEST_F(StartRecordingPaths, AnswersLossyTextButHandsTheNativePathToTheRecording) {
  clock_.set_unix_seconds(1700000000);
  // The folder name ends in two bytes that are not valid UTF-8.
  const fs::path folder = root_ / "Aufnahmen-\xff\xfe";
  StartRecordingArgs args;
  args.save_dir = folder.string();
  Result<std::string> path = start(args);
  ASSERT_TRUE(path) << path.error();
  // The answer shows each invalid byte as a replacement character. The run's output_file keeps the
  // raw bytes, so the folder is created under its real name.
  EXPECT_EQ(*path, root_.string() + "/Aufnahmen-\xEF\xBF\xBD\xEF\xBF\xBD/Vostrel_1700000000.mp4");
  const std::vector<RecordingInputs> runs = pipeline_.wait_for_runs(1);
  EXPECT_EQ(runs[0].output_path, *path);
  EXPECT_EQ(runs[0].output_file, folder / "Vostrel_1700000000.mp4");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(StartRecordingPaths, NamesTheFileByWholeSecondsSinceTheEpoch) {
  struct Case {
    std::chrono::system_clock::duration since_epoch;
    const char* file;
  };
  using namespace std::chrono_literals;
  // The second case adds 999 ms, and the stamp stays 1700000000: sub-second parts are cut off, not
  // rounded.
  const Case cases[] = {{0s, "Vostrel_0.mp4"}, {1700000000s + 999ms, "Vostrel_1700000000.mp4"}};
  StartRecordingArgs args;
  args.save_dir = root_.string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    clock_.set_system_now(std::chrono::system_clock::time_point(c.since_epoch));
    Result<std::string> path = start(args);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, path_in(root_, c.file));
    stop_recording(env());
  }
}

TEST_F(StartRecordingFailures, RefusesAClockBeforeTheEpoch) {
  using namespace std::chrono_literals;
  // A clock 1 ms before the epoch is refused as well. Truncating it to whole seconds would give 0,
  // so the check must look at the sign of the full duration.
  for (auto before : {std::chrono::system_clock::duration(-1s), std::chrono::system_clock::duration(-1ms)}) {
    clock_.set_system_now(std::chrono::system_clock::time_point(before));
    Result<std::string> path = start();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "System clock is before 1970-01-01");
  }
  // Neither refusal reached the pipeline or left a recording thread behind.
  EXPECT_TRUE(pipeline_.inputs().empty());
  EXPECT_FALSE(has_thread());
}

TEST_F(StartRecordingFailures, AnswersUnknownPathWithoutAFolder) {
  // Without a Videos folder, both an absent and an empty save_dir have no folder to fall back on.
  folders_.set_videos_dir(std::nullopt);
  for (const std::optional<std::string>& save_dir :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    StartRecordingArgs args;
    args.save_dir = save_dir;
    Result<std::string> path = start(args);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "unknown path");
  }
  // The path is resolved before any display is touched, so a missing folder means no display
  // calls.
  EXPECT_TRUE(displays_.calls().empty());
}

TEST_F(StartRecordingFailures, AnswersTheSystemsTextWhenTheFolderCannotBeCreated) {
  touch(root_ / "file");
  StartRecordingArgs args;
  args.save_dir = (root_ / "file" / "sub").string();
  Result<std::string> path = start(args);
  ASSERT_FALSE(path);
  // The operating system's error text is passed through as the answer.
  EXPECT_EQ(path.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(displays_.calls().empty());
  EXPECT_FALSE(has_thread());
  // Creating the folder fails before any state is set up, so no thread and no stop flag are left.
  EXPECT_FALSE(has_stop_flag());
}

TEST_F(StartRecordingDisplays, ProbesTheChosenDisplayAndPassesTheIdOnUnchanged) {
  struct Case {
    std::optional<uint32_t> monitor_id;
    const char* probed;
    uint32_t source_width;
  };
  // The second display is the primary one; the first is still the fallback.
  displays_.set_displays({make_display(10, 1280, 720), make_display(20, 2560, 1440, true)});
  // No id, and an id that matches no display, both probe display 10, the first in the list, even
  // though 20 is primary. The id is still handed on unchanged, 99 included.
  const Case cases[] = {
      {std::nullopt, "screenshot 10", 1280},
      {20u, "screenshot 20", 2560},
      {10u, "screenshot 10", 1280},
      {99u, "screenshot 10", 1280},
  };
  size_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probed);
    const size_t calls_before = displays_.calls().size();
    StartRecordingArgs args;
    args.monitor_id = c.monitor_id;
    Result<std::string> path = start(args);
    ASSERT_TRUE(path) << path.error();
    const std::vector<RecordingInputs> runs = pipeline_.wait_for_runs(++run);
    EXPECT_EQ(runs.back().monitor_id, c.monitor_id);
    EXPECT_EQ(runs.back().source_width, c.source_width);
    const std::vector<std::string> calls = displays_.calls();
    // Each start enumerates the displays once and then takes exactly one screenshot, of the chosen
    // display.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
              (std::vector<std::string>{"enumerate", c.probed}));
    stop_recording(env());
  }
}

TEST_F(StartRecordingDisplays, HandsTheProbedAndEncodedSizesToTheRecording) {
  struct Case {
    uint32_t width, height, target_height, fps;
    uint32_t target_width_expected, target_height_expected, fps_expected;
  };
  // 2560x1440 with target 1080 keeps the aspect ratio, giving 1920x1080. A zero target height and
  // zero fps give the odd source size 1365x767 as 1366x768, and 1 fps.
  const Case cases[] = {
      {2560, 1440, 1080, 30, 1920, 1080, 30},
      {1366, 768, 720, 60, 1282, 720, 60},
      {1365, 767, 0, 0, 1366, 768, 1},
  };
  size_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    displays_.set_screenshot_size(c.width, c.height);
    StartRecordingArgs args;
    args.target_height = c.target_height;
    args.fps = c.fps;
    args.bitrate = 8000000;
    Result<std::string> path = start(args);
    ASSERT_TRUE(path) << path.error();
    const RecordingInputs in = pipeline_.wait_for_runs(++run).back();
    EXPECT_EQ(in.source_width, c.width);
    EXPECT_EQ(in.source_height, c.height);
    EXPECT_EQ(in.target_width, c.target_width_expected);
    EXPECT_EQ(in.target_height, c.target_height_expected);
    EXPECT_EQ(in.fps, c.fps_expected);
    EXPECT_EQ(in.bitrate, 8000000u);
    stop_recording(env());
  }
}

// Each field left empty keeps the fake display's default. answer is the exact error text expected.
struct DisplayFailureCase {
  const char* name;
  std::vector<Display> displays;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> screenshot_error;
  std::optional<std::pair<uint32_t, uint32_t>> screenshot_size;
  std::optional<uint32_t> monitor_id;
  const char* answer;
};

TEST_F(StartRecordingFailures, AnswersDisplayErrorsAndLeavesTheStateAlone) {
  const std::vector<DisplayFailureCase> cases = {
      {"enumeration fails",
       {make_display(1, 800, 600)},
       "no X server",
       {},
       {},
       {},
       "Screen error: no X server"},
      {"no display", {}, {}, {}, {}, {}, "No screen found"},
      {"no display, id given", {}, {}, {}, {}, 7u, "No screen found"},
      {"screenshot fails", {make_display(1, 800, 600)}, {}, "BadMatch", {}, {}, "Capture error: BadMatch"},
      {"empty screenshot",
       {make_display(1, 800, 600)},
       {},
       {},
       std::pair{0u, 0u},
       {},
       "Capture error: empty screenshot"},
      {"no rows",
       {make_display(1, 800, 600)},
       {},
       {},
       std::pair{800u, 0u},
       {},
       "Capture error: empty screenshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisplays displays(c.displays);
    if (c.enumerate_error) displays.fail_enumerate(*c.enumerate_error);
    if (c.screenshot_error) displays.fail_screenshot(*c.screenshot_error);
    if (c.screenshot_size) displays.set_screenshot_size(c.screenshot_size->first, c.screenshot_size->second);
    // Marks the mic and system audio as changed before each failed start, so the checks below show
    // the flags were not consumed.
    update_active_mic(env(), "Headset");
    update_active_sys_audio(env(), std::nullopt);

    RecorderEnv app = env();
    // Copies the fixture's environment and swaps only the display source for this case's fake.
    RecorderEnv with_displays{app.state, app.known_folders, displays, app.clock, app.app, app.run_recording};
    StartRecordingArgs args;
    args.monitor_id = c.monitor_id;
    Result<std::string> path = start_recording(with_displays, args);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.answer);
    // Both changed flags are still set after the refusal, so a later start still picks up the new
    // audio choices.
    EXPECT_TRUE(load_flag(state_.mic_changed));
    EXPECT_TRUE(load_flag(state_.sys_audio_changed));
    EXPECT_FALSE(has_thread());
    EXPECT_FALSE(has_stop_flag());
  }
  // No case, not even a failure after a successful enumeration, reaches the pipeline.
  EXPECT_TRUE(pipeline_.inputs().empty());
}

TEST(FmtCaptureError, PrefixesTheErrorText) {
  EXPECT_EQ(fmt_capture_error("XShmGetImage failed (0x00000008)"),
            "Capture error: XShmGetImage failed (0x00000008)");
  // An empty error still gets the prefix, with nothing after it.
  EXPECT_EQ(fmt_capture_error(""), "Capture error: ");
}

}  // namespace
}  // namespace vostrel
