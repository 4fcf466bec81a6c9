/*
 * Tests the recording commands against the fixture's fakes. The pipeline is switched between
 * running until stopped, failing and throwing. The tests check what start_recording hands the
 * pipeline and which slots of the shared state it fills. They check that stop_recording raises the
 * stop flag, waits for the thread and empties both slots. A refused or failed start must leave the
 * right traces, and a failed recording is reported through a "recording-error" event and a
 * diagnostic line. Device updates replace a shared name and raise its change flag. The last two
 * tests drive commands from the test thread while the recording thread reads the same values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "recorder_fixture.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;

using RecordingLifecycle = RecorderTest;
using RecordingUpdates = RecorderTest;
using RecordingConcurrency = RecorderTest;

// Stopping while idle must touch nothing: no slot, event, pipeline run or diagnostic line.
TEST_F(RecordingLifecycle, StopWithNothingStartedChangesNothing) {
  stop_recording(env());
  EXPECT_FALSE(has_thread());
  EXPECT_FALSE(has_stop_flag());
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_TRUE(pipeline_.inputs().empty());
  EXPECT_TRUE(diag_lines().empty());
}

TEST_F(RecordingLifecycle, StartHandsTheStatesOwnValuesAndStoresTheNewFlag) {
  // These updates raise both change flags before the start, so the test can see the start clear
  // them.
  update_active_mic(env(), "Old Mic");
  update_active_sys_audio(env(), "Old Speakers");
  StartRecordingArgs args;
  args.mic_name = "USB Mic";
  args.sys_audio_name = "Speakers";
  Result<std::string> path = start(args);
  ASSERT_TRUE(path) << path.error();

  // The first and only pipeline run's inputs.
  const RecordingInputs in = pipeline_.wait_for_runs(1)[0];
  EXPECT_EQ(in.output_path, *path);
  EXPECT_EQ(in.mic_name, "USB Mic");
  EXPECT_EQ(in.sys_audio_name, "Speakers");
  // The same objects, so the running recording sees every later change.
  EXPECT_EQ(in.mic_muted, state_.mic_muted);
  EXPECT_EQ(in.desktop_muted, state_.desktop_muted);
  EXPECT_EQ(in.active_mic, state_.active_mic);
  EXPECT_EQ(in.mic_changed, state_.mic_changed);
  EXPECT_EQ(in.active_sys_audio, state_.active_sys_audio);
  EXPECT_EQ(in.sys_audio_changed, state_.sys_audio_changed);
  EXPECT_EQ(in.mic_volume, state_.mic_volume);
  EXPECT_EQ(in.sys_volume, state_.sys_volume);
  // A change asked for before the start is dropped; the names stay for the
  // pipeline to replace.
  EXPECT_FALSE(load_flag(state_.mic_changed));
  EXPECT_FALSE(load_flag(state_.sys_audio_changed));
  EXPECT_EQ(state_.active_mic->get(), "Old Mic");
  // The stop slot holds the very flag the pipeline got, still lowered.
  EXPECT_EQ(stored_stop_flag(), in.stop);
  EXPECT_FALSE(load_flag(in.stop));
  EXPECT_TRUE(has_thread());
}

TEST_F(RecordingLifecycle, StopRaisesTheFlagAndReturnsOnlyWhenTheRecordingIsOver) {
  ASSERT_TRUE(start());
  const RecordingInputs in = pipeline_.wait_for_runs(1)[0];
  stop_recording(env());
  EXPECT_TRUE(load_flag(in.stop));
  // One finished run right after stop_recording returns shows that the call waited for the thread.
  EXPECT_EQ(pipeline_.finished_runs(), 1u);
  EXPECT_FALSE(has_thread());
  EXPECT_FALSE(has_stop_flag());
  // An ordinary stop emits no event.
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(RecordingLifecycle, RefusesASecondStartWhileRecordingButCreatesItsFolderFirst) {
  ASSERT_TRUE(start());
  const SharedFlag running_flag = pipeline_.wait_for_runs(1)[0].stop;
  // Raised while the first recording runs, so the refused start below must leave them raised for
  // that recording to see.
  update_active_mic(env(), "Headset");
  update_active_sys_audio(env(), "HDMI");

  StartRecordingArgs args;
  args.save_dir = (root_ / "new" / "folder").string();
  // The second start creates its save folder even though it is refused for being busy.
  Result<std::string> refused = start(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A recording is already in progress.");
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "folder"));
  EXPECT_TRUE(load_flag(state_.mic_changed));
  EXPECT_TRUE(load_flag(state_.sys_audio_changed));
  // The refusal must not replace the running recording's flag or lower it.
  EXPECT_EQ(stored_stop_flag(), running_flag);
  EXPECT_FALSE(load_flag(running_flag));
  EXPECT_FALSE(thread_finished());
  EXPECT_EQ(pipeline_.inputs().size(), 1u);
  EXPECT_EQ(displays_.calls().size(), 2u);  // only the first start's
}

// While a recording runs, a save folder under a regular file cannot be created, and that error is
// returned rather than the busy message.
TEST_F(RecordingLifecycle, AnswersTheFolderErrorBeforeTheBusyCheck) {
  ASSERT_TRUE(start());
  std::ofstream(root_ / "file") << "x";
  StartRecordingArgs args;
  args.save_dir = (root_ / "file" / "sub").string();
  Result<std::string> refused = start(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

// One way a recording can fail: the pipeline mode, the text it fails with, and whether emitting
// the error event fails as well.
struct FailureCase {
  const char* name;
  FakeRecordingPipeline::Mode mode;
  const char* text;
  bool emit_fails;
};

// Start succeeds in every case because the failure happens on the recording thread. The error is
// then reported, and a second start works with no stop in between.
TEST_F(RecordingLifecycle, AFailedRecordingReportsAndTheNextStartNeedsNoStop) {
  const FailureCase cases[] = {
      {"error answer", FakeRecordingPipeline::Mode::fail_at_once, "SinkWriter: no encoder (0x80004005)",
       false},
      {"thrown exception", FakeRecordingPipeline::Mode::throw_at_once, "bad things", false},
      {"emit fails", FakeRecordingPipeline::Mode::fail_at_once, "BeginWriting: full disk", true},
  };
  size_t runs = 0;
  size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even when emitting fails, the test still expects the event to be recorded and the diagnostic
    // line to be written.
    emitter_->set_failure(c.emit_fails ? std::optional<std::string>("shell gone") : std::nullopt);
    pipeline_.set_mode(c.mode, c.text);
    ASSERT_TRUE(start());
    // Events are counted across cases; each failure adds one.
    const std::vector<EmittedEvent> emitted = emitter_->wait_for_events(++events);
    EXPECT_EQ(emitted.back(), (EmittedEvent{"recording-error", json(c.text)}));
    wait_until_thread_finished();
    EXPECT_EQ(diag_lines().back(), std::string("WMF recording error: ") + c.text);
    // State failed: both slots keep the ended recording.
    EXPECT_TRUE(has_stop_flag());
    // The failed run counts too, so the next run is the following index.
    pipeline_.wait_for_runs(++runs);

    pipeline_.set_mode(FakeRecordingPipeline::Mode::until_stopped);
    Result<std::string> next = start();
    ASSERT_TRUE(next) << next.error();
    const RecordingInputs in = pipeline_.wait_for_runs(++runs).back();
    EXPECT_EQ(stored_stop_flag(), in.stop);
    EXPECT_FALSE(thread_finished());
    stop_recording(env());
  }
  // Only the failures emitted anything; the stops of the successful runs added no events.
  EXPECT_EQ(emitter_->events().size(), events);
}

// The thread has already ended, so stop has nothing to wait for, and it still clears both slots
// without a second event.
TEST_F(RecordingLifecycle, StopAfterAFailureReturnsAtOnceAndEmptiesTheSlots) {
  pipeline_.set_mode(FakeRecordingPipeline::Mode::fail_at_once, "Direct3D device: none");
  ASSERT_TRUE(start());
  emitter_->wait_for_events(1);
  stop_recording(env());
  EXPECT_FALSE(has_thread());
  EXPECT_FALSE(has_stop_flag());
  EXPECT_EQ(emitter_->events().size(), 1u);
}

TEST_F(RecordingLifecycle, AnswersTheSystemsTextWhenNoThreadCanStart) {
  // A spawner that always fails as the system does when it cannot create a thread.
  spawn_ = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  update_active_mic(env(), "Headset");
  Result<std::string> path = start();
  ASSERT_FALSE(path);
  // The prefix is followed by the generic category's message for EAGAIN.
  EXPECT_EQ(path.error(), "Failed to start recording thread: Resource temporarily unavailable");
  EXPECT_FALSE(has_thread());
  EXPECT_FALSE(has_stop_flag());
  // The change flag raised before the failed start is still raised; the other was never raised.
  EXPECT_TRUE(load_flag(state_.mic_changed));
  EXPECT_FALSE(load_flag(state_.sys_audio_changed));
  EXPECT_TRUE(pipeline_.inputs().empty());
}

// A stopped recording's flag stays raised and is not reused.
TEST_F(RecordingLifecycle, EachRecordingGetsAStopFlagOfItsOwn) {
  ASSERT_TRUE(start());
  const SharedFlag first = pipeline_.wait_for_runs(1)[0].stop;
  stop_recording(env());
  ASSERT_TRUE(start());
  const SharedFlag second = pipeline_.wait_for_runs(2)[1].stop;
  EXPECT_NE(first, second);
  EXPECT_TRUE(load_flag(first));
  EXPECT_FALSE(load_flag(second));
}

// Which device pair a case updates; a missing device name stands for the default device.
struct UpdateCase {
  const char* name;
  bool microphone;
  std::optional<std::string> device;
};

// Each case resets both flags and the name. It then checks that only its own flag is raised and
// that the name, including an empty one, was replaced.
TEST_F(RecordingUpdates, ReplaceTheNameAndRaiseTheFlagEvenWhileIdle) {
  const UpdateCase cases[] = {
      {"microphone by name", true, "USB Mic"},
      {"microphone default", true, std::nullopt},
      {"output by name", false, "HDMI"},
      {"output default", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedName& name = c.microphone ? state_.active_mic : state_.active_sys_audio;
    const SharedFlag& changed = c.microphone ? state_.mic_changed : state_.sys_audio_changed;
    const SharedFlag& other = c.microphone ? state_.sys_audio_changed : state_.mic_changed;
    name->set("previous");
    store_flag(changed, false);
    store_flag(other, false);
    if (c.microphone) {
      update_active_mic(env(), c.device);
    } else {
      update_active_sys_audio(env(), c.device);
    }
    EXPECT_EQ(name->get(), c.device);
    EXPECT_TRUE(load_flag(changed));
    EXPECT_FALSE(load_flag(other));
  }
  EXPECT_FALSE(has_thread());
}

// The change made while idle is cleared by the start, and the pipeline gets the name from the
// arguments rather than the shared name.
TEST_F(RecordingUpdates, TheNextStartClearsAChangeMadeWhileIdle) {
  update_active_mic(env(), std::nullopt);
  EXPECT_EQ(state_.active_mic->get(), std::nullopt);
  EXPECT_TRUE(load_flag(state_.mic_changed));
  StartRecordingArgs args;
  args.mic_name = "Headset";
  ASSERT_TRUE(start(args));
  EXPECT_FALSE(load_flag(state_.mic_changed));
  EXPECT_EQ(pipeline_.wait_for_runs(1)[0].mic_name, "Headset");
}

// What the recording thread saw; shared with it, so that it stays valid
// when a failed assertion leaves the test body early.
struct SeenByRecording {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<float> volume{1.0f};
  std::atomic<bool> muted{false};
  size_t name_count() {
    std::lock_guard lock(mutex);
    return names.size();
  }
  std::string last_name() {
    std::lock_guard lock(mutex);
    return names.empty() ? "" : names.back();
  }
};

// The recording thread reads the shared values the way the audio threads
// do while the UI thread changes them; ThreadSanitizer checks the pairing.
TEST_F(RecordingConcurrency, ARunningRecordingSeesEveryUpdateWithItsName) {
  // Held by shared pointer in the callback, so it outlives the test body if an assertion returns
  // early.
  auto seen = std::make_shared<SeenByRecording>();
  pipeline_.set_on_poll([seen](const RecordingInputs& in) {
    // The exchange lowers the flag so each change is taken once; acquire ordering makes the name
    // stored before the flag visible here.
    if (in.mic_changed->exchange(false, std::memory_order_acquire)) {
      std::string name = in.active_mic->get().value_or("<default>");
      std::lock_guard lock(seen->mutex);
      seen->names.push_back(std::move(name));
    }
    seen->volume = load_gain(in.mic_volume);
    seen->muted = load_flag(in.mic_muted);
  });
  ASSERT_TRUE(start());
  pipeline_.wait_for_runs(1);

  // Fifty updates, each waited for before the next, so any lost or repeated change shows up in the
  // count.
  for (size_t i = 0; i < 50; ++i) {
    const std::string name = "Mic " + std::to_string(i);
    update_active_mic(env(), name);
    // The recording thread takes each change before the next one is made,
    // and must find the name that was set before the flag.
    while (seen->name_count() < i + 1) std::this_thread::yield();
    ASSERT_EQ(seen->last_name(), name);
  }
  // The loop below waits until the polling thread has seen both values.
  store_gain(state_.mic_volume, 0.25f);
  store_flag(state_.mic_muted, true);
  while (seen->volume.load() != 0.25f || !seen->muted.load()) std::this_thread::yield();

  // The count is read after the stop, when no further poll can add to it.
  stop_recording(env());
  EXPECT_EQ(seen->name_count(), 50u);
}

// Ten rounds mix running and failing recordings with updates and a second start on each round.
TEST_F(RecordingConcurrency, CommandsRunWhileRecordingsStartFailAndStop) {
  pipeline_.set_on_poll([](const RecordingInputs& in) {
    (void)in.active_sys_audio->get();
    (void)load_gain(in.sys_volume);
    (void)load_flag(in.desktop_muted);
    in.sys_audio_changed->exchange(false, std::memory_order_acquire);
  });
  size_t runs = 0;
  for (int round = 0; round < 10; ++round) {
    // Rounds 2, 5 and 8 fail at once.
    const bool failing = round % 3 == 2;
    pipeline_.set_mode(
        failing ? FakeRecordingPipeline::Mode::fail_at_once : FakeRecordingPipeline::Mode::until_stopped,
        "set-up failed");
    ASSERT_TRUE(start());
    pipeline_.wait_for_runs(++runs);
    // Odd rounds name the device; even rounds choose the default.
    update_active_sys_audio(env(), round % 2 ? std::optional<std::string>("Speakers") : std::nullopt);
    // For example, round 3 stores 0.3.
    store_gain(state_.sys_volume, 0.1f * round);
    store_flag(state_.desktop_muted, round % 2 == 0);
    Result<std::string> refused = start();
    if (!failing) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "A recording is already in progress.");
      stop_recording(env());
    } else {
      // The failed recording may or may not have ended yet; either answer is
      // valid, and a started one is stopped here.
      if (refused) pipeline_.wait_for_runs(++runs);
      stop_recording(env());
    }
    EXPECT_FALSE(has_thread());
    EXPECT_FALSE(has_stop_flag());
  }
  // Every run that was started has ended.
  EXPECT_EQ(pipeline_.finished_runs(), runs);
}

}  // namespace
}  // namespace vostrel
