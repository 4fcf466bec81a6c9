/*
 * Tests dispatch_command against an AppFixture whose recorder and shell log record every call. It
 * covers unknown command names, the exact text of argument errors, how arguments reach the
 * recorder, error bodies, key order in answers, store commands, command_handler and is_dir_valid.
 * The fixture's helpers turn each answer into JSON text prefixed "ok " or "err ", so a whole
 * answer can be checked with one string comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fakes/app_fixture.h"
#include "lib/dispatcher.h"

namespace vostrel {
namespace {

struct Dispatcher : ::testing::Test, fakes::AppFixture {
  // nullopt means the name was not handled. Otherwise the result holds either a value or an error.
  std::optional<CommandAnswer> call(std::string_view name, std::string_view args_text) {
    return dispatch_command(app, name, json::parse(args_text));
  }
  // The answer's JSON text, prefixed "ok " or "err ".
  std::string answer(std::string_view name, std::string_view args_text) {
    auto result = call(name, args_text);
    if (!result) return "not handled";
    if (*result) return "ok " + dump_json(result->value());
    return "err " + dump_json(result->error());
  }
  // Builds the expected argument error as a JSON string. For example, key fps and command
  // start_recording give "invalid args `fps` for command `start_recording`: " followed by the
  // reason.
  std::string arg_error(const char* key, const char* command, const std::string& reason) {
    return "err " + dump_json(json("invalid args `" + std::string(key) + "` for command `" + command +
                                   "`: " + reason));
  }
};

// Matching is exact: a different case, a trailing space or a newline all leave the name unhandled,
// and none of them reaches the recorder.
TEST_F(Dispatcher, KnowsExactlyTheTwentySevenCommands) {
  const std::vector<std::string> names = command_names();
  EXPECT_EQ(names.size(), 27u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 27u);
  for (const char* unknown : {"Start_recording", "start_recordin", "START_RECORDING", "quit", "show", "",
                              "start_recording ", "is_dir_valid\n"}) {
    EXPECT_EQ(answer(unknown, "{}"), "not handled") << unknown;
  }
  EXPECT_TRUE(recorder.calls.empty());
}

// A null key marks a success case, which is compared with expected_ok.
struct ArgCase {
  const char* command;
  const char* args;
  // "ok <json>" or the argument error: key and reason.
  std::string expected_ok;
  const char* key = nullptr;
  std::string reason;
};

// Integral floats such as 30.0 and 3e1 are still rejected as floating point. 4294967295 is
// accepted as a u32, but one more is rejected. 1e39 is out of f32 range and is reported as not
// finite.
TEST_F(Dispatcher, ArgumentTable) {
  auto missing = [](const char* command, const char* key) {
    return "command " + std::string(command) + " missing required key " + key;
  };
  const std::vector<ArgCase> cases{
      {"start_recording", R"({"fps":30,"bitrate":8000000,"targetHeight":0})",
       "ok \"/videos/Vostrel/Vostrel_1700000000.mp4\"", nullptr, ""},
      {"start_recording", R"({"fps":30.0,"bitrate":8000000,"targetHeight":0})", "", "fps",
       "invalid type: floating point `30.0`, expected u32"},
      {"start_recording", R"({"fps":3e1,"bitrate":8000000,"targetHeight":0})", "", "fps",
       "invalid type: floating point `30.0`, expected u32"},
      {"start_recording", R"({"fps":-1,"bitrate":8000000,"targetHeight":0})", "", "fps",
       "invalid value: integer `-1`, expected u32"},
      {"start_recording", R"({"fps":4294967295,"bitrate":8000000,"targetHeight":0})",
       "ok \"/videos/Vostrel/Vostrel_1700000000.mp4\"", nullptr, ""},
      {"start_recording", R"({"fps":4294967296,"bitrate":8000000,"targetHeight":0})", "", "fps",
       "invalid value: integer `4294967296`, expected u32"},
      {"start_recording", R"({"fps":2.5,"bitrate":8000000,"targetHeight":0})", "", "fps",
       "invalid type: floating point `2.5`, expected u32"},
      {"start_recording", R"({"fps":"30","targetHeight":0})", "", "fps",
       "invalid type: string \"30\", expected u32"},
      {"start_recording", R"({"fps":null,"bitrate":1,"targetHeight":0})", "", "fps",
       "invalid type: null, expected u32"},
      {"start_recording", R"({"fps":30,"targetHeight":0})", "", "bitrate",
       missing("start_recording", "bitrate")},
      {"start_recording", R"({"fps":30,"bitrate":1,"targetHeight":0,"micName":5})", "", "micName",
       "invalid type: integer `5`, expected a string"},
      {"start_recording", R"({"fps":30,"bitrate":1,"targetHeight":0,"monitorId":-1})", "", "monitorId",
       "invalid value: integer `-1`, expected u32"},
      {"start_recording", R"({"fps":30,"bitrate":1,"targetHeight":0,"saveDir":false})", "", "saveDir",
       "invalid type: boolean `false`, expected a string"},
      {"set_drawing_mode", R"({"active":true,"monitorId":2.5})", "", "monitorId",
       "invalid type: floating point `2.5`, expected u32"},
      {"set_drawing_mode", R"({"active":true,"monitorId":4294967296})", "", "monitorId",
       "invalid value: integer `4294967296`, expected u32"},
      {"set_drawing_mode", R"({"monitorId":1})", "", "active", missing("set_drawing_mode", "active")},
      {"set_drawing_mode", R"({"active":"yes"})", "", "active",
       "invalid type: string \"yes\", expected a boolean"},
      {"set_mic_muted", R"({})", "", "muted", missing("set_mic_muted", "muted")},
      {"set_desktop_muted", R"({"muted":null})", "", "muted", "invalid type: null, expected a boolean"},
      {"set_sys_volume", R"({"volume":"0.5"})", "", "volume", "invalid type: string \"0.5\", expected f32"},
      {"set_mic_volume", R"({"volume":1e39})", "", "volume",
       "invalid value: floating point `1e+39`, expected a finite f32"},
      {"set_mic_volume", R"({"volume":[1]})", "", "volume", "invalid type: sequence, expected f32"},
      {"set_window_size", R"({"width":600})", "", "height", missing("set_window_size", "height")},
      {"set_window_size", R"({"width":{},"height":1})", "", "width", "invalid type: map, expected f64"},
      {"update_annotation_settings", R"({"brushSize":3,"strokeLifetime":5})", "", "autoFade",
       missing("update_annotation_settings", "autoFade")},
      {"set_stroke_color", R"({"color":null})", "", "color", "invalid type: null, expected a string"},
      {"update_shortcut", R"({"action":"toolbar","newShortcut":"Alt+N"})", "", "oldShortcut",
       missing("update_shortcut", "oldShortcut")},
      {"reset_shortcuts", R"({"currentToolbar":"Alt+M","currentDraw":"Alt+P"})", "", "currentErase",
       missing("reset_shortcuts", "currentErase")},
      {"is_dir_valid", R"({"path":1})", "", "path", "invalid type: integer `1`, expected a string"},
      {"set_shortcut_capture", R"({"active":1})", "", "active", "invalid type: integer `1`, expected a boolean"},
      {"update_active_mic", R"({"micName":true})", "", "micName",
       "invalid type: boolean `true`, expected a string"},
  };
  // calls is cleared for each case, so the emptiness check sees only this case's calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    recorder.calls.clear();
    if (c.key) {
      EXPECT_EQ(answer(c.command, c.args), arg_error(c.key, c.command, c.reason));
      EXPECT_TRUE(recorder.calls.empty()) << "no body runs after an argument error";
      EXPECT_TRUE(shell.log.empty());
    } else {
      EXPECT_EQ(answer(c.command, c.args), c.expected_ok);
    }
  }
}

// Arguments are checked in a fixed order per command. fps fails before the missing bitrate is
// noticed, and the missing brushSize is reported before the bad autoFade and strokeLifetime.
TEST_F(Dispatcher, TheFirstBadArgumentInReadingOrderWins) {
  EXPECT_EQ(answer("start_recording", R"({"fps":"30"})"),
            arg_error("fps", "start_recording", "invalid type: string \"30\", expected u32"));
  EXPECT_EQ(answer("update_annotation_settings", R"({"autoFade":1,"strokeLifetime":"x"})"),
            arg_error("brushSize", "update_annotation_settings",
                      "command update_annotation_settings missing required key brushSize"));
}

// Unknown keys such as app and state are ignored. null and absent optionals both arrive empty. The
// trailing space in "Mic " and the maximum u32 monitor id are passed on unchanged.
TEST_F(Dispatcher, StartRecordingPassesEveryArgumentAndAbsentOrNullOptionals) {
  ASSERT_TRUE(*call("start_recording",
                    R"({"fps":60,"bitrate":5000000,"micName":"Mic ","targetHeight":720,"saveDir":"/tmp/r",
                        "monitorId":4294967295,"sysAudioName":"Speakers","app":1,"state":{}})"));
  ASSERT_TRUE(
      *call("start_recording",
            R"({"fps":0,"bitrate":0,"micName":null,"targetHeight":0,"saveDir":null,"monitorId":null})"));
  ASSERT_EQ(recorder.started.size(), 2u);
  const auto& full = recorder.started[0];
  EXPECT_EQ(full.fps, 60u);
  EXPECT_EQ(full.bitrate, 5000000u);
  EXPECT_EQ(full.mic_name, "Mic ");
  EXPECT_EQ(full.target_height, 720u);
  EXPECT_EQ(full.save_dir, "/tmp/r");
  EXPECT_EQ(full.monitor_id, 4294967295u);
  EXPECT_EQ(full.sys_audio_name, "Speakers");
  const auto& empty = recorder.started[1];
  EXPECT_EQ(empty.fps, 0u);
  EXPECT_FALSE(empty.mic_name || empty.save_dir || empty.monitor_id || empty.sys_audio_name);
}

// Failures from the body come back as plain JSON strings, unlike the argument errors above.
TEST_F(Dispatcher, BodyErrorsAreJsonStrings) {
  recorder.start_failure = "A recording is already in progress.";
  EXPECT_EQ(answer("start_recording", R"({"fps":30,"bitrate":1,"targetHeight":0})"),
            "err \"A recording is already in progress.\"");
  recorder.monitors_failure = "Screen error: no X";
  EXPECT_EQ(answer("get_monitors", "{}"), "err \"Screen error: no X\"");
  EXPECT_EQ(answer("toggle_window", "{}"), "err \"Window not found\"");
  EXPECT_EQ(answer("get_default_video_dir", "{}"), "err \"unknown path\"");
}

// ordered_json keeps the keys in their sent order instead of sorting them.
TEST_F(Dispatcher, AnswersKeepTheirKeyOrder) {
  recorder.monitors = ordered_json::parse(
      R"j([{"id":7,"is_primary":true,"width":1920,"height":1080,"name":"Display 7 (1920x1080)"}])j");
  EXPECT_EQ(answer("get_monitors", "{}"),
            R"j(ok [{"id":7,"is_primary":true,"width":1920,"height":1080,"name":"Display 7 (1920x1080)"}])j");
  EXPECT_EQ(answer("get_annotation_settings", "{}"),
            R"(ok {"brush_size":3.0,"stroke_lifetime":5.0,"auto_fade":true})");
  EXPECT_EQ(answer("check_audio_devices", "{}"), R"(ok {"has_mic":true,"has_speakers":false})");
}

// Each float is stored as the nearest f32 to its text, so 0.1 compares equal to 0.1f and the f32
// maximum is accepted. A failed parse leaves the earlier 0.75 in place.
TEST_F(Dispatcher, StoreCommandsStoreExactlyWhatWasSent) {
  for (auto [text, value] : std::vector<std::pair<const char*, float>>{{"1.5", 1.5f},
                                                                       {"-0.25", -0.25f},
                                                                       {"0", 0.0f},
                                                                       {"3", 3.0f},
                                                                       {"0.1", 0.1f},
                                                                       {"3.4028235e38", 3.4028235e38f}}) {
    EXPECT_EQ(answer("set_mic_volume", std::string(R"({"volume":)") + text + "}"), "ok null");
    EXPECT_EQ(recorder.mic_volume, value) << text;
    EXPECT_EQ(answer("set_sys_volume", std::string(R"({"volume":)") + text + "}"), "ok null");
    EXPECT_EQ(recorder.sys_volume, value) << text;
  }
  EXPECT_EQ(answer("set_mic_muted", R"({"muted":true})"), "ok null");
  EXPECT_EQ(answer("set_desktop_muted", R"({"muted":true})"), "ok null");
  EXPECT_TRUE(recorder.mic_muted && recorder.desktop_muted);

  recorder.sys_volume = 0.75f;
  EXPECT_NE(answer("set_sys_volume", R"({"volume":"0.5"})").substr(0, 3), "ok ");
  EXPECT_EQ(recorder.sys_volume, 0.75f);
}

// null and an absent key both reach the recorder as none.
TEST_F(Dispatcher, DeviceNameCommandsTakeNullOrAbsentAsNone) {
  EXPECT_EQ(answer("update_active_mic", R"({"micName":null})"), "ok null");
  EXPECT_EQ(answer("update_active_mic", R"({})"), "ok null");
  EXPECT_EQ(answer("update_active_sys_audio", R"({"sysAudioName":"Out"})"), "ok null");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"update_active_mic <none>", "update_active_mic <none>",
                                                      "update_active_sys_audio Out"}));
}

// set_window_size answers ok with the text "Window not found", while toggle_window answers an
// error. An unknown shortcut action is a body error, not an argument error.
TEST_F(Dispatcher, ValuelessAndTextAnswers) {
  EXPECT_EQ(answer("stop_recording", "{}"), "ok null");
  EXPECT_EQ(answer("clear_drawing", "{}"), "ok \"Cleared\"");
  EXPECT_EQ(answer("set_stroke_color", R"({"color":" #fff "})"), "ok \" #fff \"");
  EXPECT_EQ(answer("close_drawing_overlay", "{}"), "ok \"No overlay to close\"");
  EXPECT_EQ(answer("update_drawing_monitor", R"({"monitorId":null})"), "ok \"Monitor updated\"");
  EXPECT_EQ(answer("set_window_size", R"({"width":600,"height":60})"), "ok \"Window not found\"");
  EXPECT_EQ(answer("update_annotation_settings", R"({"brushSize":12,"strokeLifetime":5.5,"autoFade":false})"),
            "ok null");
  EXPECT_EQ(answer("get_annotation_settings", "{}"),
            R"(ok {"brush_size":12.0,"stroke_lifetime":5.5,"auto_fade":false})");
  EXPECT_EQ(answer("update_shortcut", R"({"action":"Draw","oldShortcut":"Alt+P","newShortcut":"Alt+Q"})"),
            "err \"Unknown shortcut action: Draw\"");
}

// The bound handler gives an empty result for unknown names, and the same answers as
// dispatch_command otherwise. An empty path is not a valid folder.
TEST_F(Dispatcher, TheBoundHandlerAnswersLikeTheDispatcher) {
  const CommandHandler handler = command_handler(app);
  EXPECT_FALSE(handler("nope", json::object()));
  auto answer = handler("is_dir_valid", json{{"path", ""}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(answer->value(), false);
}

// Arguments that are not an object make a required key count as missing. A command with no
// arguments accepts null.
TEST_F(Dispatcher, ArgumentsThatAreNotAnObjectCountAsMissing) {
  EXPECT_EQ(dump_json(dispatch_command(app, "set_mic_muted", json::array())->error()),
            dump_json(json("invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing "
                           "required key muted")));
  EXPECT_EQ(dispatch_command(app, "stop_recording", json())->value(), nullptr);
}

// The random seed goes into the folder name so separate runs don't clash. A symlink to a folder
// and a trailing slash are accepted, while a file, a missing path, an empty path, an embedded NUL
// or a leading space are not. EXPECT failures don't abort the test, so remove_all still runs.
TEST(IsDirValid, AnswersOnlyForExistingFolders) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vostrel-isdir-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  EXPECT_TRUE(is_dir_valid((dir / "sub").string()));
  EXPECT_TRUE(is_dir_valid((dir / "link").string()));
  EXPECT_TRUE(is_dir_valid((dir / "sub/").string()));
  EXPECT_FALSE(is_dir_valid((dir / "file.txt").string()));
  EXPECT_FALSE(is_dir_valid((dir / "missing").string()));
  EXPECT_FALSE(is_dir_valid(""));
  EXPECT_FALSE(is_dir_valid(std::string("bad\0path", 8)));
  EXPECT_FALSE(is_dir_valid(" " + (dir / "sub").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vostrel
