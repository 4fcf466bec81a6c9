/*
 * Tests the name filtering behind the device lists and the default-device status query, with
 * ScriptedAudioHost as the host. listed_device_names keeps names in their given order. It drops
 * unreadable, empty and all-white-space names and exact repeats, and keeps every other name as it
 * is. get_microphones and get_output_devices apply it to one device kind each and give empty lists
 * when enumeration fails. check_audio_devices reports whether the default input and output name
 * existing devices, checked through its JSON form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/scripted_audio_host.h"
#include "recorder/audio_queries.h"

namespace vostrel {
namespace {

using testing::ScriptedAudioHost;
using Names = std::vector<std::string>;

struct ListCase {
  const char* label;
  std::vector<std::optional<std::string>> names;
  Names listed;
};

// Lets gtest print a case by its label.
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.label;
}

class DeviceListFilter : public ::testing::TestWithParam<ListCase> {};

TEST_P(DeviceListFilter, KeepsReadableDistinctNonBlankNamesInOrder) {
  std::vector<AudioDevice> devices;
  for (size_t i = 0; i < GetParam().names.size(); ++i) {
    // Every device gets a different id, so only the names decide what is listed.
    devices.push_back({"dev" + std::to_string(i), GetParam().names[i], AudioDeviceKind::input});
  }
  EXPECT_EQ(listed_device_names(devices), GetParam().listed);
}

// Repeats must be exact: a trailing blank or a different case makes another name, and names are
// never trimmed. Unicode white space counts as blank, but invalid UTF-8 and a zero-width space are
// kept as names.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceListFilter,
    ::testing::Values(ListCase{"none", {}, {}},
                      ListCase{"order_kept", {"Zeta", "Alpha", "Mid"}, {"Zeta", "Alpha", "Mid"}},
                      ListCase{"unreadable_dropped", {std::nullopt, "Mic"}, {"Mic"}},
                      ListCase{"empty_dropped", {"", "Mic"}, {"Mic"}},
                      ListCase{"ascii_blanks_dropped", {" \t\r\n\v\f", "Mic"}, {"Mic"}},
                      ListCase{"unicode_blanks_dropped", {"\u00a0\u2003\u3000\u2028", "Mic"}, {"Mic"}},
                      ListCase{
                          "exact_repeat_dropped", {"USB Mic", "Headset", "USB Mic"}, {"USB Mic", "Headset"}},
                      ListCase{"trailing_blank_is_another_name", {"Mic ", "Mic"}, {"Mic ", "Mic"}},
                      ListCase{"case_is_another_name", {"mic", "MIC"}, {"mic", "MIC"}},
                      ListCase{"names_untrimmed", {"  Mic  "}, {"  Mic  "}},
                      ListCase{"invalid_utf8_is_not_blank", {"\xc2", "\xc0\xa0"}, {"\xc2", "\xc0\xa0"}},
                      ListCase{"zero_width_space_is_not_white_space", {"\u200b"}, {"\u200b"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AudioQueries, ListInputsAndOutputsSeparately) {
  ScriptedAudioHost host;
  host.add_device({"mic", "Mic", AudioDeviceKind::input});
  host.add_device({"spk", "Speakers", AudioDeviceKind::output});
  // Shares its name with mic, so Mic is listed once.
  host.add_device({"mic2", "Mic", AudioDeviceKind::input});
  EXPECT_EQ(get_microphones(host), (Names{"Mic"}));
  EXPECT_EQ(get_output_devices(host), (Names{"Speakers"}));
}

TEST(AudioQueries, FailedEnumerationGivesEmptyLists) {
  ScriptedAudioHost host;
  host.add_device({"mic", "Mic", AudioDeviceKind::input});
  host.add_device({"spk", "Speakers", AudioDeviceKind::output});
  // A failed enumeration gives empty lists rather than an error.
  host.set_lists_fail(true);
  EXPECT_TRUE(get_microphones(host).empty());
  EXPECT_TRUE(get_output_devices(host).empty());
}

struct StatusCase {
  const char* label;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  const char* json;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.label;
}

class DeviceStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DeviceStatus, TellsWhetherEachDefaultExists) {
  ScriptedAudioHost host;
  host.add_device({"mic", "Mic", AudioDeviceKind::input});
  host.add_device({"spk", "Speakers", AudioDeviceKind::output});
  host.set_default_input(GetParam().default_input);
  host.set_default_output(GetParam().default_output);
  EXPECT_EQ(dump_json(serialize_audio_device_status(check_audio_devices(host))), GetParam().json);
}

// A default that names an id no device has counts as missing, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceStatus,
    ::testing::Values(
        StatusCase{"both", "mic", "spk", R"({"has_mic":true,"has_speakers":true})"},
        StatusCase{"speakers_only", std::nullopt, "spk", R"({"has_mic":false,"has_speakers":true})"},
        StatusCase{"mic_only", "mic", std::nullopt, R"({"has_mic":true,"has_speakers":false})"},
        StatusCase{"none", std::nullopt, std::nullopt, R"({"has_mic":false,"has_speakers":false})"},
        StatusCase{"defaults_that_are_gone", "gone", "gone", R"({"has_mic":false,"has_speakers":false})"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vostrel
