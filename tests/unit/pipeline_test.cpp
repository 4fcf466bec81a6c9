#include "recorder/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "fakes/captured_lines.h"
#include "fakes/forwarding_sink.h"
#include "fakes/scripted_sink.h"
#include "fakes/stepping_clock.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vostrel::fakes::ScriptedSink;
using vostrel::fakes::ScriptedSinkState;
using vostrel::fakes::SinkStep;
using vostrel::fakes::SteppingClock;
using vostrel::testing::CapturedLines;

void wait_for_stop(const SharedFlag& stop) {
  while (!load_flag(stop)) std::this_thread::sleep_for(1ms);
}

// Fake audio threads, keep-alive and capture around a scripted sink.
struct Harness {
  struct KeepAlive : RecordingStream {
    explicit KeepAlive(Harness& h) : harness(h) {}
    ~KeepAlive() override { harness.keepalive_closed = true; }
    Harness& harness;
  };

  SteppingClock clock;
  std::shared_ptr<ScriptedSinkState> sink = std::make_shared<ScriptedSinkState>();
  bool give_keepalive = true;
  std::optional<std::string> capture_error;
  std::function<void(const FrameHandlerFlags&)> on_capture_start;
  // A thread that start_capture answers as the capture thread.
  std::thread* hand_over_capture = nullptr;

  // Written by the fake threads; read after run_recording has joined them.
  std::atomic<bool> mic_ended{false};
  std::atomic<bool> sys_ended{false};
  std::atomic<bool> mixer_started{false};
  std::atomic<bool> mixer_ended{false};
  std::atomic<bool> keepalive_opened{false};
  std::atomic<bool> keepalive_closed{false};
  std::atomic<bool> capture_started{false};
  std::vector<std::string> recording_thread_log;  // set-up calls made outside the sink
  std::optional<MicThreadArgs> mic_args;
  std::optional<SysAudioThreadArgs> sys_args;
  std::optional<FrameHandlerFlags> capture_flags;
  std::optional<uint32_t> capture_monitor;
  uint32_t capture_fps = 0;
  std::mutex mutex;
  std::optional<AudioPacketSender> packet_tx;
  std::chrono::nanoseconds mixer_start{0};
  std::promise<void> mixer_ready;
  std::shared_future<void> mixer_ready_future = mixer_ready.get_future().share();
  std::vector<std::string> events;  // "finalize" etc. in their order, across threads

  RecordingInputs inputs;

  Harness() {
    inputs.stop = make_flag();
    inputs.mic_muted = make_flag();
    inputs.desktop_muted = make_flag();
    inputs.output_path = "/videos/Vostrel_1.mp4";
    inputs.output_file = "/videos/Vostrel_1.mp4";
    inputs.source_width = 8;
    inputs.source_height = 6;
    inputs.fps = 30;
    inputs.bitrate = 8'000'000;
    inputs.mic_name = "USB Mic";
    inputs.target_width = 4;
    inputs.target_height = 4;
    inputs.monitor_id = 77;
    inputs.mic_changed = make_flag();
    inputs.active_mic = make_name();
    inputs.sys_audio_name = std::nullopt;
    inputs.active_sys_audio = make_name();
    inputs.sys_audio_changed = make_flag();
    inputs.mic_volume = make_gain(0.5f);
    inputs.sys_volume = make_gain(0.25f);
  }

  void log(std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
  }

  RecordingBackends backends() {
    return RecordingBackends{
        clock,
        [this, factory = ScriptedSink::factory(sink)](const std::filesystem::path& path) {
          recording_thread_log.push_back("open_sink");
          return factory(path);
        },
        [this](MicThreadArgs args) {
          {
            std::lock_guard lock(mutex);
            mic_args = args;
          }
          wait_for_stop(args.stop);
          log("mic ended");
          mic_ended = true;
        },
        [this](SysAudioThreadArgs args) {
          {
            std::lock_guard lock(mutex);
            sys_args = args;
          }
          wait_for_stop(args.stop);
          log("sys ended");
          sys_ended = true;
        },
        [this](MixerArgs args) {
          mixer_started = true;
          {
            std::lock_guard lock(mutex);
            packet_tx = args.packet_tx;
            mixer_start = args.start;
          }
          mixer_ready.set_value();
          wait_for_stop(args.stop);
          log("mixer ended");
          mixer_ended = true;
        },
        [this]() -> std::unique_ptr<RecordingStream> {
          recording_thread_log.push_back("open_keepalive");
          keepalive_opened = true;
          if (!give_keepalive) return nullptr;
          return std::make_unique<KeepAlive>(*this);
        },
        [this](std::optional<uint32_t> monitor, uint32_t fps, FrameHandlerFlags flags) -> Result<std::thread> {
          recording_thread_log.push_back("start_capture");
          capture_started = true;
          capture_monitor = monitor;
          capture_fps = fps;
          capture_flags = flags;
          if (on_capture_start) on_capture_start(flags);
          if (capture_error) return fail(*capture_error);
          if (hand_over_capture) return std::move(*hand_over_capture);
          return std::thread();
        },
    };
  }

  // Sends a packet as the mixer would, from the writing thread.
  void send_packet(int64_t timestamp, size_t samples = 4) {
    mixer_ready_future.wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(packet_tx->try_send(AudioPacket{std::vector<float>(samples, 0.5f), timestamp, 10}),
              SendResult::taken);
  }

  void stop_after_video_writes(size_t count) {
    auto previous = sink->after_video_write;
    sink->after_video_write = [this, count, previous](size_t index) {
      if (previous) previous(index);
      if (index + 1 == count) store_flag(inputs.stop, true);
    };
  }

  Status run() { return run_recording(backends(), inputs); }
};

std::vector<int64_t> timestamps(const std::vector<vostrel::fakes::VideoWrite>& writes) {
  std::vector<int64_t> out;
  for (const auto& w : writes) out.push_back(w.timestamp);
  return out;
}

std::vector<int64_t> durations(const std::vector<vostrel::fakes::VideoWrite>& writes) {
  std::vector<int64_t> out;
  for (const auto& w : writes) out.push_back(w.duration);
  return out;
}

const std::string kDebug = "Error { code: HRESULT(0xFFFFFFE4), message: \"No space left on device\" }";

TEST(RunRecording, SetsUpInOrderAndHandsEachThreadItsValues) {
  Harness h;
  h.inputs.active_sys_audio->set("Old Speakers");
  h.stop_after_video_writes(1);
  CapturedLines lines;

  ASSERT_TRUE(h.run().ok());

  EXPECT_THAT(h.recording_thread_log, ElementsAre("open_keepalive", "open_sink", "start_capture"));
  EXPECT_THAT(h.sink->calls, ElementsAre("open", "add_video_stream", "set_video_input", "add_audio_stream",
                                         "set_audio_input", "begin_writing", "finalize", "released"));
  EXPECT_EQ(h.sink->path, "/videos/Vostrel_1.mp4");
  EXPECT_EQ(h.sink->video_output.width, 4u);
  EXPECT_EQ(h.sink->video_output.height, 4u);
  EXPECT_EQ(h.sink->video_output.fps, 30u);
  EXPECT_EQ(h.sink->video_output.bitrate, 8'000'000u);
  EXPECT_EQ(h.sink->video_input.width, 8u);
  EXPECT_EQ(h.sink->video_input.height, 6u);
  EXPECT_EQ(h.sink->video_input.fps, 30u);

  // The device names are replaced, an absent one included.
  EXPECT_EQ(h.inputs.active_mic->get(), "USB Mic");
  EXPECT_EQ(h.inputs.active_sys_audio->get(), std::nullopt);

  ASSERT_TRUE(h.mic_args && h.sys_args && h.capture_flags);
  EXPECT_EQ(h.mic_args->stop, h.inputs.stop);
  EXPECT_EQ(h.mic_args->mic_muted, h.inputs.mic_muted);
  EXPECT_EQ(h.mic_args->active_mic, h.inputs.active_mic);
  EXPECT_EQ(h.mic_args->mic_changed, h.inputs.mic_changed);
  EXPECT_EQ(h.sys_args->desktop_muted, h.inputs.desktop_muted);
  EXPECT_EQ(h.sys_args->active_sys_audio, h.inputs.active_sys_audio);
  EXPECT_EQ(h.sys_args->sys_audio_changed, h.inputs.sys_audio_changed);
  EXPECT_EQ(h.sys_args->stop, h.inputs.stop);
  EXPECT_EQ(h.capture_monitor, 77u);
  EXPECT_EQ(h.capture_fps, 30u);
  EXPECT_EQ(h.capture_flags->stop, h.inputs.stop);
  EXPECT_EQ(h.capture_flags->ring->width(), 8u);
  EXPECT_EQ(h.capture_flags->ring->height(), 6u);
  EXPECT_EQ(h.mixer_start, std::chrono::seconds(1000));  // the clock when writing began
  EXPECT_TRUE(lines.lines().empty());
}

TEST(RunRecording, HandsTheMixerTheQueuesGainsAndFormat) {
  Harness h;
  std::optional<MixerArgs> seen;
  RecordingBackends backends = h.backends();
  backends.mixer_thread_main = [&seen, &h](MixerArgs args) {
    wait_for_stop(args.stop);
    std::lock_guard lock(h.mutex);
    seen = std::move(args);
  };
  h.stop_after_video_writes(1);
  ASSERT_TRUE(run_recording(backends, h.inputs).ok());
  ASSERT_TRUE(seen && h.mic_args);
  EXPECT_EQ(seen->mic_active, h.mic_args->mic_active);
  EXPECT_EQ(seen->mic_volume, h.inputs.mic_volume);
  EXPECT_EQ(seen->sys_volume, h.inputs.sys_volume);
  EXPECT_EQ(seen->sample_rate, 48000u);
  EXPECT_EQ(seen->channels, 2u);
  EXPECT_EQ(seen->mic_rx.capacity(), 100u);
  EXPECT_EQ(seen->sys_rx.capacity(), 100u);
  // The mixer's receiving ends are those the audio threads send into.
  ASSERT_EQ(h.mic_args->tx.try_send(AudioBlock{{1.0f}}), SendResult::taken);
  EXPECT_EQ(seen->mic_rx.try_receive(), AudioBlock{{1.0f}});
  ASSERT_EQ(h.sys_args->tx.try_send(AudioBlock{{2.0f}}), SendResult::taken);
  EXPECT_EQ(seen->sys_rx.try_receive(), AudioBlock{{2.0f}});
}

struct SetupFailureCase {
  std::optional<SinkStep> sink_step;
  std::optional<std::string> capture_error;
  std::string expected;
  std::vector<std::string> sink_calls;
};

class SetupFailure : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(SetupFailure, ReturnsTheStepsTextAfterJoiningTheAudioThreads) {
  const SetupFailureCase& c = GetParam();
  Harness h;
  h.sink->fail_at = c.sink_step;
  h.capture_error = c.capture_error;
  CapturedLines lines;

  Status result = h.run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), c.expected);
  EXPECT_TRUE(load_flag(h.inputs.stop));
  EXPECT_TRUE(h.mic_ended);
  EXPECT_TRUE(h.sys_ended);
  EXPECT_TRUE(h.keepalive_closed);
  EXPECT_FALSE(h.mixer_started);
  EXPECT_EQ(h.capture_started, c.capture_error.has_value());
  EXPECT_EQ(h.sink->calls, c.sink_calls);
  EXPECT_TRUE(h.sink->videos.empty());
  EXPECT_TRUE(h.sink->audios.empty());
  EXPECT_TRUE(lines.lines().empty());  // the recording thread writes the one error line
}

const std::vector<std::string> kAllSetup = {
    "open", "add_video_stream", "set_video_input", "add_audio_stream", "set_audio_input", "begin_writing"};

std::vector<std::string> calls_until(size_t count, bool released = true) {
  std::vector<std::string> calls(kAllSetup.begin(), kAllSetup.begin() + static_cast<long>(count));
  if (released) calls.push_back("released");
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, SetupFailure,
    ::testing::Values(
        SetupFailureCase{SinkStep::open, std::nullopt, "SinkWriter: " + kDebug, calls_until(1, false)},
        SetupFailureCase{SinkStep::add_video_stream, std::nullopt, "AddStream video: " + kDebug,
                         calls_until(2)},
        SetupFailureCase{SinkStep::set_video_input, std::nullopt, "SetInputMediaType video: " + kDebug,
                         calls_until(3)},
        SetupFailureCase{SinkStep::add_audio_stream, std::nullopt, "AddStream audio: " + kDebug,
                         calls_until(4)},
        SetupFailureCase{SinkStep::set_audio_input, std::nullopt, "SetInputMediaType audio: " + kDebug,
                         calls_until(5)},
        SetupFailureCase{SinkStep::begin_writing, std::nullopt, "BeginWriting: " + kDebug, calls_until(6)},
        SetupFailureCase{std::nullopt, "Screen enum: cannot open display \":9\"",
                         "Screen enum: cannot open display \":9\"", calls_until(6)},
        SetupFailureCase{std::nullopt, "No screen found", "No screen found", calls_until(6)}));

TEST(RunRecording, GoesOnWithoutAKeepAliveStream) {
  Harness h;
  h.give_keepalive = false;
  h.stop_after_video_writes(2);
  EXPECT_TRUE(h.run().ok());
  EXPECT_TRUE(h.keepalive_opened);
  EXPECT_EQ(h.sink->videos.size(), 2u);
}

TEST(RunRecording, AThreadBodyThatThrowsDoesNotEndTheRecording) {
  Harness h;
  RecordingBackends backends = h.backends();
  backends.mic_thread_main = [](MicThreadArgs) { throw std::runtime_error("no device"); };
  h.stop_after_video_writes(2);
  CapturedLines lines;
  EXPECT_TRUE(run_recording(backends, h.inputs).ok());
  EXPECT_EQ(h.sink->videos.size(), 2u);
  EXPECT_THAT(lines.lines(), ElementsAre("mic thread failed: no device"));
}

struct TickCase {
  uint32_t fps;
  std::vector<std::chrono::nanoseconds> encode_cost;  // clock advance during each video write
  std::vector<int64_t> timestamps;
  std::vector<int64_t> durations;
  std::vector<std::chrono::nanoseconds> sleeps;
};

class TickSchedule : public ::testing::TestWithParam<TickCase> {};

// No picture arrives: the held (blank) picture is written into the grid slot
// that has just passed, so the first tick writes nothing.
TEST_P(TickSchedule, WritesTheHeldPictureOnTheGridAndKeepsThePhaseAfterALateTick) {
  const TickCase& c = GetParam();
  Harness h;
  h.inputs.fps = c.fps;
  h.sink->after_video_write = [&h, &c](size_t index) {
    if (index < c.encode_cost.size()) h.clock.advance(c.encode_cost[index]);
  };
  h.stop_after_video_writes(c.timestamps.size());

  ASSERT_TRUE(h.run().ok());

  EXPECT_EQ(timestamps(h.sink->videos), c.timestamps);
  EXPECT_EQ(durations(h.sink->videos), c.durations);
  // The last tick's sleep happens before stop is seen at the next top.
  EXPECT_EQ(h.clock.sleeps(), c.sleeps);
}

constexpr std::chrono::nanoseconds k30 = 33'333'333ns;
constexpr std::chrono::nanoseconds k60 = 16'666'666ns;
// The first sleep: the ticks after the first fall half a slot after the
// grid's instants, where the capture grabs.
constexpr std::chrono::nanoseconds h30 = 16'666'667ns;
constexpr std::chrono::nanoseconds h60 = 8'333'333ns;

INSTANTIATE_TEST_SUITE_P(
    Schedules, TickSchedule,
    ::testing::Values(
        // 30 fps: ticks 33,333,333 ns apart, slots of 1/30 s.
        TickCase{30, {}, {0, 333333, 666666, 1000000}, {333333, 333333, 333334, 333333}, {h30, k30, k30, k30, k30, k30}},
        // 60 fps: 16,666,666 ns.
        TickCase{60, {}, {0, 166666, 333333}, {166666, 166667, 166667}, {h60, k60, k60, k60, k60}},
        // 1 fps and 0 fps both tick once a second.
        TickCase{1, {}, {0, 10000000}, {10000000, 10000000}, {500ms, 1s, 1s, 1s}},
        TickCase{0, {}, {0, 10000000}, {10000000, 10000000}, {500ms, 1s, 1s, 1s}},
        // A 50 ms write makes the next tick late: no catch-up, it runs at
        // once, the ticks after it keep the schedule's phase (the sleep
        // after it is shorter), and the slot passed meanwhile stays empty.
        TickCase{30,
                 {0ns, 0ns, 50ms, 0ns, 0ns},
                 {0, 333333, 666666, 1333333, 1666666},
                 {333333, 333333, 333334, 333333, 333334},
                 {h30, k30, k30, k30, k30 / 2, k30, k30}},
        // A write that takes part of the interval shortens the sleep.
        TickCase{60, {10ms, 10ms}, {0, 166666}, {166666, 166667}, {h60, k60, 6'666'666ns, 6'666'666ns}}));

// The capture's first grab is slow and its schedule starts from it: the
// recording starts on the grab instant of its second frame, so that later
// grabs fall on the slots of the grid instead of half a slot off them.
TEST(RunRecording, StartsOnTheGrabInstantOfTheCapturesSecondFrame) {
  Harness h;
  h.on_capture_start = [&h](const FrameHandlerFlags& flags) {
    ASSERT_NE(flags.grabs, nullptr);
    flags.grabs->newest = (h.clock.now() - 3ms).count();
    flags.grabs->frames = 2;
  };
  h.stop_after_video_writes(1);
  ASSERT_TRUE(h.run().ok());
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.mixer_start, std::chrono::seconds(1000) - 3ms);
}

// The fault this guards against: a picture grabbed just after a tick waited
// for the next tick and was stamped with that tick's slot, a frame late.
struct GrabCase {
  std::string name;
  uint32_t fps;
  std::chrono::nanoseconds grabbed;  // after the start, of the picture offered after the second write
  std::vector<int64_t> timestamps;
  std::vector<int> pictures;  // -1 the first picture, else the ring slot
};

class GrabStamps : public ::testing::TestWithParam<GrabCase> {};

TEST_P(GrabStamps, ANewPictureTakesTheSlotOfItsGrabAndTheHeldOneFillsTheSlotBefore) {
  const GrabCase& c = GetParam();
  Harness h;
  h.inputs.fps = c.fps;
  // The first picture, grabbed before the start (the set-up waits for it).
  h.on_capture_start = [&h](const FrameHandlerFlags& flags) {
    EXPECT_EQ(flags.clock, &h.clock);
    flags.ring->set_grabbed_at(0, h.clock.now() - 5ms);
    EXPECT_EQ(FrameSlotSender(flags.slot_tx).try_send(0), SendResult::taken);
  };
  h.sink->after_video_write = [&](size_t index) {
    if (index == 1) {
      h.mixer_ready_future.wait();
      std::chrono::nanoseconds start;
      {
        std::lock_guard lock(h.mutex);
        start = h.mixer_start;
      }
      h.capture_flags->ring->set_grabbed_at(1, start + c.grabbed);
      EXPECT_EQ(h.capture_flags->slot_tx.try_send(1), SendResult::taken);
    }
  };
  h.stop_after_video_writes(c.timestamps.size());
  ASSERT_TRUE(h.run().ok());

  EXPECT_EQ(timestamps(h.sink->videos), c.timestamps);
  TextureRing& ring = *h.capture_flags->ring;
  std::vector<const FrameBuffer*> expected;
  for (int p : c.pictures) expected.push_back(&ring.slot(p < 0 ? 0 : static_cast<size_t>(p)));
  std::vector<const FrameBuffer*> frames;
  for (const auto& w : h.sink->videos) frames.push_back(w.frame);
  EXPECT_EQ(frames, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Grabs, GrabStamps,
    ::testing::Values(
        // Slot 0 at tick 0, the held picture in slot 1 at tick 2; grabbed 5 ms
        // after tick 2: slot 2, written at tick 3 (whose own slot is 3).
        GrabCase{"JustAfterATick", 30, 66'666'666ns + 5ms, {0, 333333, 666666}, {-1, -1, 1}},
        // Grabbed 25 ms after tick 2, nearer to slot 3: slot 2 keeps the held picture.
        GrabCase{"LateInASlot", 30, 66'666'666ns + 25ms, {0, 333333, 666666, 1000000}, {-1, -1, -1, 1}},
        GrabCase{"JustAfterATickAt60", 60, 33'333'333ns + 3ms, {0, 166666, 333333}, {-1, -1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(WritingLoop, StopBeforeTheFirstTickWritesNoVideoAndFinalizesTheDrainedAudio) {
  Harness h;
  h.on_capture_start = [&h](const FrameHandlerFlags&) { store_flag(h.inputs.stop, true); };
  // The mixer queues a packet before it sees stop; the shutdown drain writes it.
  RecordingBackends backends = h.backends();
  backends.mixer_thread_main = [](MixerArgs args) {
    EXPECT_EQ(args.packet_tx.try_send(AudioPacket{{0.1f, 0.2f}, 12, 34}), SendResult::taken);
  };

  ASSERT_TRUE(run_recording(backends, h.inputs).ok());

  EXPECT_TRUE(h.sink->videos.empty());
  ASSERT_EQ(h.sink->audios.size(), 1u);
  EXPECT_EQ(h.sink->audios[0].timestamp, 12);
  EXPECT_EQ(h.sink->audios[0].duration, 34);
  EXPECT_EQ(h.sink->audios[0].samples, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_THAT(h.sink->calls, ::testing::Contains("finalize"));
  EXPECT_TRUE(h.clock.sleeps().empty());
}

TEST(WritingLoop, WritesWaitingAudioBeforeEachFrameAndDrainsTheRestAtShutdown) {
  Harness h;
  std::vector<std::string> order;
  h.sink->after_video_write = [&h](size_t index) {
    if (index == 0) {
      h.send_packet(100);
      h.send_packet(200);
    }
    if (index == 1) {
      store_flag(h.inputs.stop, true);
      h.send_packet(300);  // queued after the last frame: the shutdown drain writes it
    }
  };
  ASSERT_TRUE(h.run().ok());

  ASSERT_EQ(h.sink->videos.size(), 2u);
  ASSERT_EQ(h.sink->audios.size(), 3u);
  EXPECT_EQ(h.sink->audios[0].timestamp, 100);
  EXPECT_EQ(h.sink->audios[1].timestamp, 200);
  EXPECT_EQ(h.sink->audios[2].timestamp, 300);
  // Shutdown order: every audio thread had ended before the file was finalized.
  std::lock_guard lock(h.mutex);
  EXPECT_THAT(h.events, ::testing::UnorderedElementsAre("mic ended", "sys ended", "mixer ended"));
  EXPECT_TRUE(h.keepalive_closed);
}

TEST(WritingLoop, FinalizesOnlyAfterTheAudioThreadsHaveEnded) {
  Harness h;
  h.stop_after_video_writes(1);
  bool ended_before_finalize = false;
  RecordingBackends backends = h.backends();
  auto open = backends.open_sink;
  // Wrap the sink so finalize looks at the thread flags.
  struct Watching : fakes::ForwardingSink {
    Watching(std::unique_ptr<MediaSink> inner, Harness& harness, bool& seen)
        : ForwardingSink(std::move(inner)), h(harness), seen(seen) {}
    SinkStatus finalize() override {
      seen = h.mic_ended && h.sys_ended && h.mixer_ended && h.keepalive_closed;
      return ForwardingSink::finalize();
    }
    Harness& h;
    bool& seen;
  };

  backends.open_sink =
      [&](const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
    auto inner = open(path);
    if (!inner) return fail(inner.error());
    return std::unique_ptr<MediaSink>(
        std::make_unique<Watching>(std::move(*inner), h, ended_before_finalize));
  };
  ASSERT_TRUE(run_recording(backends, h.inputs).ok());
  EXPECT_TRUE(ended_before_finalize);
}

TEST(WritingLoop, WritesTheBlankFrameUntilTheFirstIndexThenTheLastIndexTaken) {
  Harness h;
  // Indices the capture offers after each tick's frame (none = no new frame).
  const std::vector<std::optional<size_t>> offered = {std::nullopt, 0, std::nullopt, 1, 2, std::nullopt};
  h.sink->after_video_write = [&](size_t index) {
    if (index < offered.size() && offered[index]) {
      EXPECT_EQ(h.capture_flags->slot_tx.try_send(*offered[index]), SendResult::taken);
    }
  };
  h.stop_after_video_writes(offered.size() + 1);
  ASSERT_TRUE(h.run().ok());

  TextureRing& ring = *h.capture_flags->ring;
  std::vector<const FrameBuffer*> frames;
  for (const auto& w : h.sink->videos) frames.push_back(w.frame);
  EXPECT_THAT(frames, ElementsAre(&ring.blank(), &ring.blank(), &ring.slot(0), &ring.slot(0), &ring.slot(1),
                                  &ring.slot(2), &ring.slot(2)));
}

TEST(WritingLoop, FrameSlotsHoldsOneIndex) {
  Harness h;
  h.on_capture_start = [](const FrameHandlerFlags& flags) {
    FrameSlotSender tx = flags.slot_tx;
    EXPECT_EQ(tx.try_send(1), SendResult::taken);
    EXPECT_EQ(tx.try_send(2), SendResult::full);
  };
  h.stop_after_video_writes(1);
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(h.sink->videos[0].frame, &h.capture_flags->ring->slot(1));
}

TEST(WritingLoop, FailedWritesGiveOneLineEachAndTheLoopGoesOn) {
  Harness h;
  // An error that a later write may not meet (the encoder was behind).
  h.sink->error = PlatformError(0xFFFFFFF5u, "Resource temporarily unavailable");
  const std::string debug = h.sink->error.debug_form();
  h.sink->failing_video_writes = {1, 2};
  h.sink->failing_audio_writes = {0, 2};
  h.sink->after_video_write = [&h](size_t index) {
    if (index == 0) h.send_packet(111);
    if (index == 3) {
      store_flag(h.inputs.stop, true);
      h.send_packet(222);
      h.send_packet(333);
    }
  };
  CapturedLines lines;

  ASSERT_TRUE(h.run().ok());

  EXPECT_EQ(h.sink->videos.size(), 4u);
  EXPECT_EQ(h.sink->audios.size(), 3u);
  EXPECT_THAT(lines.lines(), ElementsAre("Audio WriteSample error (ts=111): " + debug,
                                         "Video WriteSample error (ts=333333): " + debug,
                                         "Video WriteSample error (ts=666666): " + debug,
                                         "Audio WriteSample error (shutdown, ts=333): " + debug));
}

TEST(WritingLoop, AFailedFinalizationIsReportedAfterEverythingWasReleased) {
  Harness h;
  h.sink->fail_finalize = true;
  h.stop_after_video_writes(2);
  CapturedLines lines;

  Status result = h.run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "MP4 finalization failed (disk full?): " + kDebug);
  EXPECT_THAT(lines.lines(),
              ElementsAre("CRITICAL: sink.Finalize() failed: " + kDebug + " - MP4 may be corrupted!"));
  EXPECT_EQ(h.sink->calls.back(), "released");
  EXPECT_TRUE(h.mic_ended && h.sys_ended && h.mixer_ended && h.keepalive_closed);
}

// A write error that means the file can take nothing more (full, too large,
// gone) ends the recording at that write: the rest of the shutdown runs,
// the file is finalized as far as it goes, and the error is answered at
// once instead of one line per tick until the user stops.
struct EndingWriteCase {
  const char* name;
  PlatformError error;
  bool video;  // else the first audio write fails
  bool finalize_fails;
  std::string expected;
};
void PrintTo(const EndingWriteCase& c, std::ostream* os) {
  *os << c.name;
}

class EndingWrite : public ::testing::TestWithParam<EndingWriteCase> {};

TEST_P(EndingWrite, EndsTheRecordingAtOnceAndStillFinalizes) {
  const EndingWriteCase& c = GetParam();
  Harness h;
  h.sink->error = c.error;
  h.sink->fail_finalize = c.finalize_fails;
  if (c.video) {
    h.sink->failing_video_writes = {2};
  } else {
    h.sink->failing_audio_writes = {0};
    h.sink->after_video_write = [&h](size_t index) {
      if (index == 1) h.send_packet(444);
    };
  }
  CapturedLines lines;

  Status result = h.run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), c.expected);
  EXPECT_EQ(h.sink->videos.size(), c.video ? 3u : 2u);  // nothing written after the failing write
  EXPECT_TRUE(load_flag(h.inputs.stop));
  EXPECT_TRUE(h.mic_ended && h.sys_ended && h.mixer_ended && h.keepalive_closed);
  ASSERT_GE(h.sink->calls.size(), 2u);
  EXPECT_EQ(h.sink->calls[h.sink->calls.size() - 2], "finalize");
  EXPECT_EQ(h.sink->calls.back(), "released");
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_EQ(lines.lines().front().rfind(c.video ? "Video WriteSample error (ts=" : "Audio WriteSample error (ts=", 0),
            0u);
}

const PlatformError kFull(0xFFFFFFE4u, "No space left on device");
const PlatformError kTooLarge(0xFFFFFFE5u, "File too large");
const PlatformError kIo(0xFFFFFFFBu, "Input/output error");

INSTANTIATE_TEST_SUITE_P(
    Errors, EndingWrite,
    ::testing::Values(
        EndingWriteCase{"DiskFullOnVideo", kFull, true, true,
                        "MP4 finalization failed (disk full?): " + kFull.debug_form()},
        EndingWriteCase{"FileTooLargeOnAudio", kTooLarge, false, true,
                        "MP4 finalization failed (disk full?): " + kTooLarge.debug_form()},
        EndingWriteCase{"FileGoneButFinalized", kIo, true, false,
                        "Video WriteSample error (ts=666666): " + kIo.debug_form()}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception anywhere in the writing or the shutdown must not leave the
// file without its end: the rest of the shutdown runs and the exception is
// answered as the recording's error.
struct ThrowCase {
  const char* name;
  std::set<size_t> video_throws;
  std::set<size_t> audio_throws;  // audio write 1 is the shutdown drain's
};
void PrintTo(const ThrowCase& c, std::ostream* os) {
  *os << c.name;
}

class ThrowingSink : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingSink, StillFinalizesWhatWasWrittenAndReportsTheException) {
  Harness h;
  h.sink->throwing_video_writes = GetParam().video_throws;
  h.sink->throwing_audio_writes = GetParam().audio_throws;
  h.sink->after_video_write = [&h](size_t index) {
    if (index == 0) h.send_packet(111);
    if (index == 3) {
      store_flag(h.inputs.stop, true);
      h.send_packet(222);
    }
  };

  Status result = h.run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Recording failed: scripted throw");
  EXPECT_TRUE(h.mic_ended && h.sys_ended && h.mixer_ended && h.keepalive_closed);
  ASSERT_GE(h.sink->calls.size(), 2u);
  EXPECT_EQ(h.sink->calls[h.sink->calls.size() - 2], "finalize");
  EXPECT_EQ(h.sink->calls.back(), "released");
}

INSTANTIATE_TEST_SUITE_P(Places, ThrowingSink,
                         ::testing::Values(ThrowCase{"VideoWriteInTheLoop", {2}, {}},
                                           ThrowCase{"AudioWriteInTheLoop", {}, {0}},
                                           ThrowCase{"AudioWriteInTheDrain", {}, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunRecording, JoinsTheCaptureThreadBeforeItReturns) {
  Harness h;
  std::atomic<bool> capture_ended{false};
  std::thread capture_thread;
  h.on_capture_start = [&](const FrameHandlerFlags& flags) {
    capture_thread = std::thread([&capture_ended, stop = flags.stop] {
      wait_for_stop(stop);
      std::this_thread::sleep_for(50ms);  // a capture that takes a moment to see stop
      capture_ended = true;
    });
  };
  h.hand_over_capture = &capture_thread;
  h.stop_after_video_writes(2);

  ASSERT_TRUE(h.run().ok());
  EXPECT_TRUE(capture_ended);
  EXPECT_FALSE(capture_thread.joinable());  // handed over and joined by the recording
}

TEST(MakeRunRecording, RunsTheRecordingWithTheBoundBackends) {
  Harness h;
  h.stop_after_video_writes(3);
  RunRecording run = make_run_recording(h.backends());
  ASSERT_TRUE(run(h.inputs).ok());
  EXPECT_EQ(h.sink->videos.size(), 3u);
}

}  // namespace
}  // namespace vostrel
