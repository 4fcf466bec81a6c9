/*
 * Tests how device streams are opened on ScriptedAudioHost. choose_device picks the first device
 * whose name matches exactly, and otherwise the host's default of that kind. open_mic_stream
 * builds and plays an input stream that sends AudioBlocks to a queue. open_loopback_stream builds
 * an input stream on an output device without starting it and reports the chosen name.
 * open_keepalive_stream plays silence on the default output. The host logs build, play and close
 * calls and hands back its streams, through which the tests deliver buffers, report errors and
 * pull output, while CapturedLines collects the lines written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/captured_lines.h"
#include "fakes/scripted_audio_host.h"
#include "recorder/audio_streams.h"

namespace vostrel {
namespace {

using testing::CapturedLines;
using testing::ScriptedAudioHost;
using testing::ScriptedDevice;

// Inputs: two devices with one name, one with a trailing blank, one with an
// unreadable name; a default of its own. Outputs likewise, with the input
// names absent.
void add_choice_devices(ScriptedAudioHost& host) {
  host.add_device({"usb-1", "USB Mic", AudioDeviceKind::input});
  host.add_device({"usb-2", "USB Mic", AudioDeviceKind::input});
  host.add_device({"headset", "Headset ", AudioDeviceKind::input});
  host.add_device({"mystery", std::nullopt, AudioDeviceKind::input});
  host.add_device({"builtin", "Built-in", AudioDeviceKind::input});
  host.add_device({"hdmi", "HDMI", AudioDeviceKind::output});
  host.add_device({"speakers", "Speakers", AudioDeviceKind::output});
  // Each case removes both defaults again when defaults_exist is false.
  host.set_default_input("builtin");
  host.set_default_output("speakers");
}

struct ChoiceCase {
  const char* label;
  AudioDeviceKind kind;
  std::optional<std::string> name;
  bool lists_fail;
  bool defaults_exist;
  std::optional<std::string> chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.label;
}

class DeviceChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoice, TakesTheFirstExactNameElseTheDefault) {
  const ChoiceCase& c = GetParam();
  ScriptedAudioHost host;
  add_choice_devices(host);
  host.set_lists_fail(c.lists_fail);
  if (!c.defaults_exist) {
    host.set_default_input(std::nullopt);
    host.set_default_output(std::nullopt);
  }
  auto device = choose_device(host, c.kind, c.name);
  ASSERT_EQ(device.has_value(), c.chosen.has_value());
  if (device) {
    // The kind is checked as well as the id, so an output search that falls back returns an output
    // device.
    EXPECT_EQ(device->id, *c.chosen);
    EXPECT_EQ(device->kind, c.kind);
  }
}

constexpr auto kIn = AudioDeviceKind::input;
constexpr auto kOut = AudioDeviceKind::output;

// Name matching is exact and case-sensitive. A failed list falls back to the default, an exact
// match needs no default, and an empty name matches the device whose name cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceChoice,
    ::testing::Values(ChoiceCase{"no_name_gives_default", kIn, std::nullopt, false, true, "builtin"},
                      ChoiceCase{"exact_name", kIn, "Built-in", false, true, "builtin"},
                      ChoiceCase{"first_of_two_equal_names", kIn, "USB Mic", false, true, "usb-1"},
                      ChoiceCase{"other_case_falls_back", kIn, "usb mic", false, true, "builtin"},
                      ChoiceCase{"missing_trailing_blank_falls_back", kIn, "Headset", false, true, "builtin"},
                      ChoiceCase{"trailing_blank_matches_exactly", kIn, "Headset ", false, true, "headset"},
                      ChoiceCase{"unreadable_name_counts_as_empty", kIn, "", false, true, "mystery"},
                      ChoiceCase{"unknown_name_falls_back", kIn, "Nope", false, true, "builtin"},
                      ChoiceCase{"failed_list_falls_back", kIn, "USB Mic", true, true, "builtin"},
                      ChoiceCase{"no_match_and_no_default", kIn, "Nope", false, false, std::nullopt},
                      ChoiceCase{"exact_match_without_default", kIn, "USB Mic", false, false, "usb-1"},
                      ChoiceCase{"output_exact_name", kOut, "HDMI", false, true, "hdmi"},
                      ChoiceCase{"output_ignores_input_names", kOut, "USB Mic", false, true, "speakers"},
                      ChoiceCase{"output_no_name_gives_default", kOut, std::nullopt, false, true,
                                 "speakers"}),
    [](const auto& info) { return std::string(info.param.label); });

struct Queue {
  Queue() {
    // Built at the full chunk capacity, with the pair's two ends moved into members so a test can
    // drop tx on its own.
    auto [s, r] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    tx = std::move(s);
    rx = std::move(r);
  }
  AudioBlockSender tx;
  AudioBlockReceiver rx;
};

TEST(MicStream, PlaysAndFeedsTheQueueThenReleasesItsSenderOnClose) {
  ScriptedAudioHost host;
  host.add_device({"mic", "Mic", kIn, {2, 48000}});
  host.set_default_input("mic");
  Queue q;
  // No device name is given, so the default input is used.
  MicStream mic = open_mic_stream(host, q.tx, make_flag(false), std::nullopt);
  ASSERT_TRUE(mic.stream);
  EXPECT_TRUE(mic.live());
  EXPECT_EQ(host.log(), (std::vector<std::string>{"build input mic", "play mic"}));

  const std::vector<float> buffer{0.5f, -0.5f, 0.25f, -0.25f};
  host.streams().at(0)->deliver(buffer);
  auto blocks = q.rx.drain();
  ASSERT_EQ(blocks.size(), 1u);
  // A 48000 Hz stereo buffer reaches the queue as one unchanged block.
  EXPECT_EQ(blocks[0].samples, buffer);

  // Dropping the test's own sender leaves only the one held by the stream, so has_senders shows
  // whether closing the stream releases it.
  q.tx = AudioBlockSender();  // only the stream's own sending end is left
  EXPECT_TRUE(q.rx.has_senders());
  mic.stream->close();
  EXPECT_FALSE(q.rx.has_senders());
}

TEST(MicStream, ThatFailsToStartIsReturnedButNotLive) {
  CapturedLines lines;
  ScriptedAudioHost host;
  // The trailing message makes play fail on this device.
  host.add_device({"mic", "Mic", kIn, {1, 44100}, false, false, "device busy"});
  host.set_default_input("mic");
  Queue q;
  MicStream mic = open_mic_stream(host, q.tx, make_flag(false), std::nullopt);
  EXPECT_TRUE(mic.stream);
  EXPECT_FALSE(mic.playing);
  EXPECT_FALSE(mic.live());
  // The stream is kept and returned but is not playing, and so not live. One line names the play
  // error.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Mic play: device busy"}));
}

struct NoStreamCase {
  const char* label;
  ScriptedDevice device;
  bool is_default;
};

void PrintTo(const NoStreamCase& c, std::ostream* os) {
  *os << c.label;
}

class MicWithoutStream : public ::testing::TestWithParam<NoStreamCase> {};

TEST_P(MicWithoutStream, GivesNoStreamAndWritesNothing) {
  CapturedLines lines;
  ScriptedAudioHost host;
  host.add_device(GetParam().device);
  if (GetParam().is_default) host.set_default_input(GetParam().device.id);
  Queue q;
  MicStream mic = open_mic_stream(host, q.tx, make_flag(false), std::nullopt);
  // In every case opening gives no stream and writes no line: no default input, a failed
  // configuration or build, or a zero channel count or rate.
  EXPECT_FALSE(mic.stream);
  EXPECT_FALSE(mic.live());
  EXPECT_TRUE(lines.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MicWithoutStream,
    ::testing::Values(NoStreamCase{"no_default", {"mic", "Mic", kIn}, false},
                      NoStreamCase{"configuration_fails", {"mic", "Mic", kIn, {2, 48000}, true}, true},
                      NoStreamCase{"zero_channels", {"mic", "Mic", kIn, {0, 48000}}, true},
                      NoStreamCase{"zero_rate", {"mic", "Mic", kIn, {2, 0}}, true},
                      NoStreamCase{"build_fails", {"mic", "Mic", kIn, {2, 48000}, false, true}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MicStream, OnlyATerminalErrorEndsItsLife) {
  CapturedLines lines;
  ScriptedAudioHost host;
  host.add_device({"mic", "Mic", kIn});
  host.set_default_input("mic");
  Queue q;
  MicStream mic = open_mic_stream(host, q.tx, make_flag(false), std::nullopt);
  // A report that is not terminal writes a line but leaves the stream live; the terminal report
  // ends its life.
  host.streams().at(0)->report({false, "overrun"});
  EXPECT_TRUE(mic.live());
  host.streams().at(0)->report({true, "device gone"});
  EXPECT_FALSE(mic.live());
  EXPECT_TRUE(mic.stream);  // the error callback closes nothing
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"Mic stream error: overrun", "Mic stream error: device gone"}));
}

TEST(LoopbackStream, IsBuiltOnTheOutputDeviceButNotStarted) {
  CapturedLines lines;
  ScriptedAudioHost host;
  host.add_device({"speakers", "Speakers", kOut, {2, 44100}});
  host.set_default_output("speakers");
  Queue q;
  LoopbackStream loopback = open_loopback_stream(host, q.tx, make_flag(false), std::nullopt);
  ASSERT_TRUE(loopback.stream);
  EXPECT_EQ(loopback.used_name, "Speakers");
  // The log shows an input stream built on the output device, with no play call.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"build input speakers"}));
  host.streams().at(0)->report({true, "sink removed"});
  // Errors on the loopback stream are written as lines under their own prefix.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Desktop loopback error: sink removed"}));
}

struct UsedNameCase {
  const char* label;
  ScriptedDevice device;
  bool is_default;
  bool has_stream;
  std::optional<std::string> used_name;
};

void PrintTo(const UsedNameCase& c, std::ostream* os) {
  *os << c.label;
}

class LoopbackUsedName : public ::testing::TestWithParam<UsedNameCase> {};

TEST_P(LoopbackUsedName, IsTheChosenDevicesNameWhetherOrNotAStreamBuilt) {
  const UsedNameCase& c = GetParam();
  ScriptedAudioHost host;
  host.add_device(c.device);
  if (c.is_default) host.set_default_output(c.device.id);
  Queue q;
  LoopbackStream loopback = open_loopback_stream(host, q.tx, make_flag(false), std::nullopt);
  // used_name follows the chosen device even when configuration or build fails. It is absent when
  // the device's name is unreadable or there is no default.
  EXPECT_EQ(loopback.stream != nullptr, c.has_stream);
  EXPECT_EQ(loopback.used_name, c.used_name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackUsedName,
    ::testing::Values(
        UsedNameCase{"built", {"spk", "Speakers", kOut}, true, true, "Speakers"},
        UsedNameCase{
            "build_fails", {"spk", "Speakers", kOut, {2, 48000}, false, true}, true, false, "Speakers"},
        UsedNameCase{
            "configuration_fails", {"spk", "Speakers", kOut, {2, 48000}, true}, true, false, "Speakers"},
        UsedNameCase{"unreadable_name", {"spk", std::nullopt, kOut}, true, true, std::nullopt},
        UsedNameCase{"no_device", {"spk", "Speakers", kOut}, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KeepaliveStream, PlaysSilenceOnTheDefaultOutputUntilDestroyed) {
  ScriptedAudioHost host;
  host.add_device({"speakers", "Speakers", kOut, {2, 44100}});
  host.set_default_output("speakers");
  auto keepalive = open_keepalive_stream(host);
  ASSERT_TRUE(keepalive);
  auto stream = host.streams().at(0);
  // The silent stream takes the default output's own channel count and rate.
  EXPECT_EQ(stream->config.channels, 2);
  EXPECT_EQ(stream->config.sample_rate, 44100u);
  EXPECT_EQ(stream->pull(8), std::vector<float>(8, 0.0f));
  // Destroying the returned stream closes it on the host.
  keepalive.reset();
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(host.log(),
            (std::vector<std::string>{"build output speakers", "play speakers", "close speakers"}));
}

TEST(KeepaliveStream, ThatFailsToStartStaysOpenWithItsLine) {
  CapturedLines lines;
  ScriptedAudioHost host;
  host.add_device({"speakers", "Speakers", kOut, {2, 48000}, false, false, "suspended"});
  host.set_default_output("speakers");
  auto keepalive = open_keepalive_stream(host);
  // Play failed, yet the stream is still returned, and its later errors are still written as
  // lines.
  EXPECT_TRUE(keepalive);
  host.streams().at(0)->report({false, "underrun"});
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Silent keepalive play: suspended",
                                                     "Silent keepalive error: underrun"}));
}

TEST(KeepaliveStream, IsAbsentWithoutADefaultOutputOrABuild) {
  ScriptedAudioHost none;
  none.add_device({"speakers", "Speakers", kOut});
  // Without a default output, or when the build fails, no stream is returned.
  EXPECT_EQ(open_keepalive_stream(none), nullptr);

  ScriptedAudioHost broken;
  broken.add_device({"speakers", "Speakers", kOut, {2, 48000}, false, true});
  broken.set_default_output("speakers");
  EXPECT_EQ(open_keepalive_stream(broken), nullptr);
}

}  // namespace
}  // namespace vostrel
