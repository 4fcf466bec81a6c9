/*
 * Test doubles for the display, known-folder, clock and recorder interfaces. Each one answers from
 * public fields the test fills in beforehand, and counts or logs the calls it receives so the test
 * can read them afterwards. FakeClock and FakeRecorder can both write to an outside string log,
 * which lets a test check the order of sleeps and recorder stops against other logged calls.
 */
#pragma once

// Scripted displays, known folders, clock and recording commands for unit
// tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/recorder_commands.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/known_folders.h"

namespace vostrel::fakes {

class FakeDisplays final : public Displays {
 public:
  Result<std::vector<Display>> enumerate() override {
    ++enumerations;
    // The call is counted before the failure check, so a failing enumeration still raises
    // enumerations; while failure is set it wins over displays.
    if (failure) return fail(*failure);
    return displays;
  }
  Result<Screenshot> screenshot(const Display& display) override {
    // Returns only the display's size with empty pixel data; nothing is captured and the call
    // cannot fail.
    return Screenshot{display.width, display.height, {}};
  }

  std::vector<Display> displays;
  std::optional<std::string> failure;
  int enumerations = 0;
};

class FakeKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> videos_dir() const override { return videos; }
  std::optional<std::filesystem::path> videos;
};

// Time moves only by sleeps; each sleep is logged ("sleep 10ms") into the
// log it is given, so a test sees it between the moves it follows.
class FakeClock final : public Clock {
 public:
  // A null log means sleeps only move the time; a non-null log is kept by pointer, so it must
  // outlive the clock.
  explicit FakeClock(std::vector<std::string>* log = nullptr) : log_(log) {}
  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    now_ += duration;
    if (log_) {
      // The logged duration is truncated to whole milliseconds: a 1500us sleep logs "sleep 1ms"
      // and a 500us sleep logs "sleep 0ms", while now() still advances by the exact amount.
      log_->push_back(
          "sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
          "ms");
    }
  }
  std::chrono::system_clock::time_point system_now() const override {
    // Wall time is a fixed base plus the elapsed fake time, so after sleeping 2s it reads 2s past
    // the base.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
  }

 private:
  std::vector<std::string>* log_;
  std::chrono::nanoseconds now_{0};
};

// Logs every call with its arguments; answers as scripted.
class FakeRecorder final : public RecorderCommands {
 public:
  Result<std::string> start_recording(const StartRecordingArgs& args) override {
    // The arguments and the call name are stored before the failure check, so a test can inspect a
    // start that failed.
    started.push_back(args);
    calls.push_back("start_recording");
    if (start_failure) return fail(*start_failure);
    return std::string("/videos/Vostrel/Vostrel_1700000000.mp4");
  }
  void stop_recording() override {
    calls.push_back("stop_recording");
    // Only stop_recording also goes to the shared log.
    if (log) log->push_back("recorder.stop_recording");
  }
  void update_active_mic(std::optional<std::string> name) override {
    calls.push_back("update_active_mic " + name.value_or("<none>"));
  }
  void update_active_sys_audio(std::optional<std::string> name) override {
    calls.push_back("update_active_sys_audio " + name.value_or("<none>"));
  }
  // The comma operator stores the value and then logs; the log entry omits the value, which the
  // test reads from the field.
  void set_mic_muted(bool muted) override { mic_muted = muted, calls.push_back("set_mic_muted"); }
  void set_desktop_muted(bool muted) override { desktop_muted = muted, calls.push_back("set_desktop_muted"); }
  void set_mic_volume(float volume) override { mic_volume = volume, calls.push_back("set_mic_volume"); }
  void set_sys_volume(float volume) override { sys_volume = volume, calls.push_back("set_sys_volume"); }
  Result<ordered_json> get_monitors() override {
    calls.push_back("get_monitors");
    if (monitors_failure) return fail(*monitors_failure);
    return monitors;
  }
  ordered_json get_microphones() override { return calls.push_back("get_microphones"), microphones; }
  ordered_json get_output_devices() override { return calls.push_back("get_output_devices"), outputs; }
  ordered_json check_audio_devices() override {
    calls.push_back("check_audio_devices");
    // Always reports a mic and no speakers, whatever the device arrays hold.
    return ordered_json{{"has_mic", true}, {"has_speakers", false}};
  }

  std::vector<std::string> calls;
  // When set, stop_recording is also logged here, to order it among other calls.
  std::vector<std::string>* log = nullptr;
  std::vector<StartRecordingArgs> started;
  std::optional<std::string> start_failure;
  std::optional<std::string> monitors_failure;
  // Each array starts empty, so by default every device query answers with an empty list.
  ordered_json monitors = ordered_json::array();
  ordered_json microphones = ordered_json::array();
  ordered_json outputs = ordered_json::array();
  bool mic_muted = false;
  bool desktop_muted = false;
  float mic_volume = 1.0f;
  float sys_volume = 1.0f;
};

}  // namespace vostrel::fakes
