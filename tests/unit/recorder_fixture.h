/*
 * A test fixture for the recorder. It gives the recorder a fresh temporary folder with a Videos
 * subfolder as the known Videos folder, a single fake display, fake clock, emitter and pipeline,
 * and a diagnostics sink that collects every line. env() builds a RecorderEnv on each call from
 * the fixture's shared RecordingState and fakes, so tests can pass it to any command. TearDown
 * stops any recording before it restores the previous sink and deletes the folder. The accessors
 * lock each slot's own mutex before they read the stop flag or the recording thread.
 */
#pragma once

// A recorder wired to fakes, with a private temporary folder as the user's
// Videos folder and the diagnostic lines captured.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_displays.h"
#include "fakes/fake_event_emitter.h"
#include "fakes/fake_known_folders.h"
#include "fakes/fake_recording_pipeline.h"
#include "recorder/recording_commands.h"
#include "state/recording_state.h"

namespace vostrel {

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so each test gets a
    // folder of its own; a null result fails the test at once.
    std::string pattern = (std::filesystem::temp_directory_path() / "vostrel-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "Videos");
    folders_.set_videos_dir(root_ / "Videos");
    displays_.set_displays({make_display(1, 640, 360, true)});
    // The lambda captures this and may run on the recording thread, so lines are appended under
    // lines_mutex_, and the sink it replaces is kept so that TearDown can put it back.
    previous_sink_ = set_diagnostics_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }

  void TearDown() override {
    // Stopping first ensures no recording thread still writes to the sink or the folder while they
    // are torn down.
    stop_recording(env());
    // Leaving the capturing sink installed would leave it pointing at a destroyed fixture.
    set_diagnostics_sink(std::move(previous_sink_));
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }

  // spawn_ is copied on each call, so a test that replaces spawn_ affects only the calls made
  // after that.
  RecorderEnv env() {
    RecorderEnv app{state_, folders_, displays_, clock_, emitter_, pipeline_.function()};
    app.spawn_thread = spawn_;
    return app;
  }

  Result<std::string> start(StartRecordingArgs args = {}) { return start_recording(env(), args); }

  std::vector<std::string> diag_lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  bool has_stop_flag() {
    std::lock_guard lock(state_.stop_flag.mutex);
    return state_.stop_flag.content.has_value();
  }
  // Gives a null flag when the slot is empty.
  SharedFlag stored_stop_flag() {
    std::lock_guard lock(state_.stop_flag.mutex);
    return state_.stop_flag.content.value_or(nullptr);
  }
  bool has_thread() {
    std::lock_guard lock(state_.recording_thread.mutex);
    return state_.recording_thread.content.has_value();
  }
  // False both when no thread is stored and when the stored one is still running.
  bool thread_finished() {
    std::lock_guard lock(state_.recording_thread.mutex);
    return state_.recording_thread.content && state_.recording_thread.content->finished();
  }
  // Waits (untimed) until the stored recording thread has ended on its own.
  void wait_until_thread_finished() {
    while (!thread_finished()) std::this_thread::yield();
  }

  std::string path_in(const std::filesystem::path& folder, const std::string& name) {
    return (folder / name).string();
  }

  std::filesystem::path root_;
  FakeKnownFolders folders_;
  FakeDisplays displays_;
  FakeClock clock_;
  std::shared_ptr<FakeEventEmitter> emitter_ = std::make_shared<FakeEventEmitter>();
  FakeRecordingPipeline pipeline_;
  // Default-constructed unless a test assigns its own spawner before starting.
  SpawnThread spawn_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  DiagnosticsSink previous_sink_;
  // Last, so that its destructor (which waits for a recording thread) runs
  // before the fakes that thread uses are gone.
  RecordingState state_;
};

}  // namespace vostrel
