// A click played in the system sound is in the file at the instant it
// played, whatever way the sound server's devices hand their audio over:
// each row is a PulseAudio server of its own whose microphone (the
// default source, carrying silence) is fed one way or another. The mixer
// stamps the recording by the microphone's capture instants, so how the
// microphone hands its audio over moves the system sound too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/capture_clock.h"
#include "integration/child_process.h"
#include "integration/mp4_readback.h"
#include "integration/private_pulse.h"
#include "integration/private_xvfb.h"
#include "integration/road_fixture.h"
#include "integration/sync_measure.h"
#include "integration/temp_dir.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using road::steady_now;
using std::chrono::nanoseconds;
using sync::median_of;
using sync::seconds;
using sync::sleep_until_steady;

// How the microphone hands its audio over.
enum class Feed {
  // A null sink's monitor, remapped: the server's timer renders the sink in
  // blocks fitted to the shortest latency its clients ask for, and a player
  // into it asks for `ask_ms` (a quarter of it the sink's block).
  timer,
  // A pipe source: whatever the test writes into its FIFO, as it comes. The
  // test writes `block_ms` at a time on a steady schedule, as a sound card
  // interrupt hands over a period.
  fragments,
};

struct SetUp {
  std::string name;
  Feed feed = Feed::timer;
  int ask_ms = 0;    // timer: the latency the feed's player asks for
  int block_ms = 0;  // what the microphone hands over at a time
  bool busy = false;  // every core kept busy, at a lower priority, while it records
  // The microphone hands its blocks over this much late until 1.2 s into
  // the recording, then on time again (a machine busy as the recording
  // began): its first capture instants are learnt late, and right later.
  int late_start_ms = 0;
};

// The microphone pipe's sample format: four bytes a sample keeps the
// source's fixed latency (one pipe buffer) near 21 ms.
constexpr uint32_t kPipeRate = 48000;

std::string devices_for(const SetUp& s, const std::filesystem::path& dir) {
  std::string devices = "load-module module-null-sink sink_name=speakers rate=44100\n";
  if (s.feed == Feed::timer) {
    devices +=
        "load-module module-null-sink sink_name=feed rate=44100 channels=1\n"
        "load-module module-remap-source source_name=mic master=feed.monitor channels=1 "
        "master_channel_map=mono channel_map=mono\n";
  } else {
    devices += "load-module module-pipe-source source_name=mic file=" + (dir / "mic.fifo").string() +
               " format=float32le rate=" + std::to_string(kPipeRate) + " channels=1\n";
  }
  devices += "set-default-sink speakers\nset-default-source mic\n";
  return devices;
}

// A player of silence into the microphone's feed sink that asks for
// `latency_ms`, while the object lives.
class FeedPlayer {
 public:
  explicit FeedPlayer(int latency_ms) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_ = testing::spawn_quiet(
        {"chrt", "-f", "10", "pacat", "--raw", "--device=feed", "--rate=44100", "--channels=1", "--format=float32le",
         "--latency-msec=" + std::to_string(latency_ms), "/dev/zero"},
        std::move(env));
  }
  ~FeedPlayer() { testing::kill_and_reap(pid_); }
  FeedPlayer(const FeedPlayer&) = delete;
  FeedPlayer& operator=(const FeedPlayer&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Writes `block_ms` of silence into the pipe source's FIFO at each multiple
// of `block_ms` from its start: a late write is not made up for by moving
// the ones after it.
class PipeWriter {
 public:
  PipeWriter(std::filesystem::path fifo, int block_ms) : fifo_(std::move(fifo)), block_ms_(block_ms) {
    thread_ = std::thread([this] { run(); });
  }
  ~PipeWriter() {
    stop_ = true;
    thread_.join();
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Each write goes out `by` after its instant while this holds; the first
  // write after it ends catches up with its instant.
  void hold_back(std::chrono::milliseconds by) { held_back_ns_ = nanoseconds(by).count(); }

  struct Pacing {
    bool opened = false;
    size_t writes = 0;
    double median_interval_ms = 0;
    double worst_late_ms = 0;  // behind its schedule when a write went out
    size_t late_writes = 0;    // more than a millisecond behind
    size_t blocked = 0;        // writes that found the pipe full
  };
  // How the writes between the steady instants `from` and `to` went out.
  Pacing pacing(nanoseconds from, nanoseconds to) const {
    std::lock_guard lock(mutex_);
    Pacing p;
    p.opened = opened_;
    p.blocked = blocked_;
    std::vector<double> intervals;
    for (size_t i = 0; i < writes_.size(); ++i) {
      const auto& [due, done] = writes_[i];
      if (due < from || due > to) continue;
      ++p.writes;
      const double late = seconds(done - due) * 1000;
      p.worst_late_ms = std::max(p.worst_late_ms, late);
      if (late > 1) ++p.late_writes;
      if (i > 0) intervals.push_back(seconds(done - writes_[i - 1].second) * 1000);
    }
    p.median_interval_ms = median_of(intervals);
    return p;
  }

 private:
  void run() {
    road::ask_for_realtime();
    // The server made the FIFO and holds it open, so opening it does not wait for a reader.
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0 && !stop_; ++i) {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(mutex_);
      opened_ = fd >= 0;
    }
    if (fd < 0) return;
    const std::vector<float> block(kPipeRate * static_cast<size_t>(block_ms_) / 1000, 0.0f);
    const nanoseconds period = std::chrono::milliseconds(block_ms_);
    nanoseconds due = steady_now();
    while (!stop_) {
      due += period;
      sleep_until_steady(due + nanoseconds(held_back_ns_.load()));
      const bool whole = write_whole(fd, block);
      std::lock_guard lock(mutex_);
      if (!whole) ++blocked_;
      writes_.emplace_back(due, steady_now());
    }
    ::close(fd);
  }

  // Writes the block; false when the pipe was full at first. A write the
  // pipe takes in part is finished as soon as it has room.
  bool write_whole(int fd, const std::vector<float>& block) {
    const char* data = reinterpret_cast<const char*>(block.data());
    size_t left = block.size() * sizeof(float);
    bool full = false;
    while (left > 0 && !stop_) {
      const ssize_t n = ::write(fd, data, left);
      if (n > 0) {
        data += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      full = true;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    return !full;
  }

  std::filesystem::path fifo_;
  int block_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> held_back_ns_{0};
  mutable std::mutex mutex_;
  bool opened_ = false;
  size_t blocked_ = 0;
  std::vector<std::pair<nanoseconds, nanoseconds>> writes_;  // due, written
  std::thread thread_;
};

// A record stream on `device` as the recorder opens its own (10 ms
// fragments asked for, the server's timing kept current), which notes when
// its audio arrives and the delay the server reports then: what the
// recorder's stream on the same device gets.
class FragmentProbe {
 public:
  explicit FragmentProbe(const std::string& device) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vostrel-test probe");
    if (!context_) return;
    pa_context_set_state_callback(context_, &FragmentProbe::signal, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return;
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return;
    }
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
           pa_context_get_state(context_) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
      stream_ = pa_stream_new(context_, "probe", &spec, nullptr);
    }
    if (stream_) {
      pa_buffer_attr attr;
      std::fill_n(reinterpret_cast<uint32_t*>(&attr), sizeof attr / sizeof(uint32_t),
                  static_cast<uint32_t>(-1));
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, pa_stream_get_sample_spec(stream_)));
      pa_stream_set_read_callback(stream_, &FragmentProbe::on_read, this);
      ok_ = pa_stream_connect_record(
                stream_, device.c_str(), &attr,
                static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                               PA_STREAM_AUTO_TIMING_UPDATE)) >= 0;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~FragmentProbe() { road::free_pulse_client(loop_, context_, stream_); }
  FragmentProbe(const FragmentProbe&) = delete;
  FragmentProbe& operator=(const FragmentProbe&) = delete;

  bool ok() const { return ok_; }

  // When the sound that began nearest to `at`, within 100 ms, reached the
  // probe: a click as the server handed it over.
  std::optional<nanoseconds> onset_near(nanoseconds at) const {
    std::lock_guard lock(mutex_);
    std::optional<nanoseconds> nearest;
    for (nanoseconds t : onsets_) {
      if (std::chrono::abs(t - at) < 100ms &&
          (!nearest || std::chrono::abs(t - at) < std::chrono::abs(*nearest - at))) {
        nearest = t;
      }
    }
    return nearest;
  }

  // The audio that arrived between the steady instants `from` and `to`, in
  // blocks: reads less than half a millisecond apart are one block the
  // source handed over.
  struct Blocks {
    size_t count = 0;
    double median_ms = 0;                                            // audio in a block
    double median_interval_ms = 0;                                   // from one block to the next
    double delay_median_ms = 0, delay_min_ms = 0, delay_max_ms = 0;  // reported at each block's end
  };
  Blocks between(nanoseconds from, nanoseconds to) const {
    std::lock_guard lock(mutex_);
    struct Block {
      nanoseconds first, last;
      double ms;
      std::optional<double> delay_ms;
    };
    std::vector<Block> blocks;
    for (const Read& r : reads_) {
      if (r.at < from || r.at > to) continue;
      if (!blocks.empty() && r.at - blocks.back().last < 500us) {
        blocks.back().last = r.at;
        blocks.back().ms += r.ms;
        blocks.back().delay_ms = r.delay_ms;
      } else {
        blocks.push_back({r.at, r.at, r.ms, r.delay_ms});
      }
    }
    Blocks b;
    b.count = blocks.size();
    std::vector<double> sizes, intervals, delays;
    for (size_t i = 0; i < blocks.size(); ++i) {
      sizes.push_back(blocks[i].ms);
      if (i > 0) intervals.push_back(seconds(blocks[i].first - blocks[i - 1].first) * 1000);
      if (blocks[i].delay_ms) delays.push_back(*blocks[i].delay_ms);
    }
    b.median_ms = median_of(sizes);
    b.median_interval_ms = median_of(intervals);
    if (!delays.empty()) {
      b.delay_median_ms = median_of(delays);
      b.delay_min_ms = *std::min_element(delays.begin(), delays.end());
      b.delay_max_ms = *std::max_element(delays.begin(), delays.end());
    }
    return b;
  }

 private:
  struct Read {
    nanoseconds at;
    double ms;
    std::optional<double> delay_ms;
  };

  static void signal(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void on_read(pa_stream* stream, size_t, void* self_ptr) {
    auto* self = static_cast<FragmentProbe*>(self_ptr);
    const nanoseconds at = steady_now();
    std::vector<float> samples;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) break;
      const size_t at = samples.size();
      samples.resize(at + n / sizeof(float), 0.0f);  // a hole reads as silence
      if (data) std::memcpy(samples.data() + at, data, n / sizeof(float) * sizeof(float));
      pa_stream_drop(stream);
    }
    pa_usec_t latency = 0;
    int negative = 0;
    std::optional<double> delay_ms;
    if (pa_stream_get_latency(stream, &latency, &negative) >= 0) {
      delay_ms = (negative ? -1.0 : 1.0) * double(latency) / 1000;
    }
    std::lock_guard lock(self->mutex_);
    self->reads_.push_back({at, double(samples.size()) / 48.0, delay_ms});
    // Each sample is timed by its place in the stream, as the recorder's
    // capture clock times it: timed by its own read's arrival, a click whose
    // block the server split over two reads (a few frames of it came with
    // the next block) read 5 ms late, and passed for a slip of the player's.
    const nanoseconds newest = self->clock_.read(at, samples.size(), std::nullopt).value_or(at);
    for (size_t i = 0; i < samples.size(); ++i) {
      const nanoseconds sample_at = newest - nanoseconds(int64_t(samples.size() - i) * 1'000'000'000 / 48000);
      if (std::fabs(samples[i]) > sync::CLICK_THRESHOLD) {
        if (sample_at - self->last_loud_ > 200ms) self->onsets_.push_back(sample_at);
        self->last_loud_ = sample_at;
      }
    }
  }

  nanoseconds last_loud_{0};
  std::vector<nanoseconds> onsets_;
  CaptureClock clock_{48000, false};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<Read> reads_;
};

using SyncCase = std::tuple<SetUp, uint32_t>;

class RecordingRoadSyncSetUp : public ::testing::TestWithParam<SyncCase> {};

// Clicks every half second for eleven seconds, the first half a second
// after the start instant, with the microphone the row's and the system
// sound a null sink's monitor. Each click's first loud sample is in the
// file within a quarter frame of the instant it played (the medians over
// the whole recording and over its first 3 s).
TEST_P(RecordingRoadSyncSetUp, TheClickIsInTheFileAtTheInstantItPlayed) {
  const auto& [setup, fps] = GetParam();
  constexpr int kClicks = 22;
  fakes::TempDir dir;
  testing::PrivatePulse pulse(dir.file("pulse"), devices_for(setup, dir.file("pulse")));
  ASSERT_TRUE(pulse.started());
  std::optional<FeedPlayer> feed_player;
  if (setup.feed == Feed::timer) {
    feed_player.emplace(setup.ask_ms);
    ASSERT_TRUE(feed_player->running());
  }
  // The probes record from before the recording on: a pipe source reads its
  // FIFO only while a client records from it, and a fresh server's null
  // sinks hand over two seconds at once until one asks for short fragments.
  FragmentProbe mic_probe("mic"), speakers_probe("speakers.monitor");
  ASSERT_TRUE(mic_probe.ok());
  ASSERT_TRUE(speakers_probe.ok());
  std::optional<PipeWriter> pipe_writer;
  if (setup.feed == Feed::fragments) {
    pipe_writer.emplace(dir.file("pulse") / "mic.fifo", setup.block_ms);
    pipe_writer->hold_back(std::chrono::milliseconds(setup.late_start_ms));
  }
  testing::PrivateXvfb xvfb(320, 240);
  ASSERT_TRUE(xvfb.running());
  road::RoadEngine engine(xvfb.name());
  sync::ClickTrack clicks;
  // The test's own player and writer keep their time while the recorder
  // shares the cores with a load.
  road::SoundPlayer player(clicks.generator(), true);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(player.error(), "");

  StartRecordingArgs args;  // the default devices
  args.fps = fps;
  args.bitrate = 4'000'000;
  args.save_dir = dir.path().string();
  auto path = engine.start(args);
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  std::optional<sync::BusyCores> load;
  if (setup.busy) load.emplace();
  std::vector<double> clicked;
  for (int n = 0; n < kClicks; ++n) {
    const nanoseconds at = start + 500ms + 500ms * n;
    clicks.add(at);
    clicked.push_back(seconds(at - start));
  }
  if (setup.late_start_ms > 0) {
    sleep_until_steady(start + 1200ms);
    pipe_writer->hold_back(0ms);
  }
  sleep_until_steady(start + 500ms * (kClicks + 1));
  const nanoseconds stopped = steady_now();
  load.reset();
  engine.stop();
  ASSERT_EQ(player.error(), "");

  // The set-up as meant: the microphone hands over the row's blocks.
  const FragmentProbe::Blocks mic = mic_probe.between(start, stopped);
  const FragmentProbe::Blocks speakers = speakers_probe.between(start, stopped);
  std::printf(
      "%s: microphone blocks %.1f ms every %.1f ms (%zu), server's delay %+.1f ms [%+.1f, %+.1f]; "
      "speakers' monitor blocks %.1f ms every %.1f ms, delay %+.1f ms [%+.1f, %+.1f]\n",
      setup.name.c_str(), mic.median_ms, mic.median_interval_ms, mic.count, mic.delay_median_ms,
      mic.delay_min_ms, mic.delay_max_ms, speakers.median_ms, speakers.median_interval_ms,
      speakers.delay_median_ms, speakers.delay_min_ms, speakers.delay_max_ms);
  EXPECT_NEAR(mic.median_ms, setup.block_ms, 0.2 * setup.block_ms);
  EXPECT_NEAR(mic.median_interval_ms, setup.block_ms, 0.2 * setup.block_ms);
  if (pipe_writer) {
    const PipeWriter::Pacing pacing = pipe_writer->pacing(start, stopped);
    std::printf(
        "%s: %zu writes, every %.2f ms, %zu more than 1 ms late (worst %.1f ms), %zu found the pipe full\n",
        setup.name.c_str(), pacing.writes, pacing.median_interval_ms, pacing.late_writes,
        pacing.worst_late_ms, pacing.blocked);
    ASSERT_TRUE(pacing.opened);
    EXPECT_NEAR(pacing.median_interval_ms, setup.block_ms, 0.5);
    EXPECT_EQ(pacing.blocked, 0u);
  }

  // The player's clicks as the speakers' monitor hands them over, against
  // the instants they were meant to play at: a player that slips moves
  // them all alike, and the recording is not to blame.
  std::vector<double> monitor_ms;
  for (int n = 0; n < kClicks; ++n) {
    const nanoseconds at = start + 500ms + 500ms * n;
    if (const auto onset = speakers_probe.onset_near(at)) monitor_ms.push_back(seconds(*onset - at) * 1000);
  }
  ASSERT_EQ(monitor_ms.size(), size_t(kClicks));
  {
    std::string line;
    for (double ms : monitor_ms) {
      char text[16];
      std::snprintf(text, sizeof text, " %+.1f", ms);
      line += text;
    }
    std::printf("  each click on the speakers' monitor, ms:%s\n", line.c_str());
  }
  // A click the player put more than 3 ms off its neighbours (under load its
  // latency reading jitters) is left out of the measure: the recording
  // cannot be blamed for it. Most clicks stay. (The monitor's lead itself
  // may change once, as the streams on its sink settle: the neighbours
  // follow that.)
  std::vector<bool> slipped;
  for (size_t k = 0; k < monitor_ms.size(); ++k) {
    const size_t from = k >= 2 ? k - 2 : 0, to = std::min(monitor_ms.size(), k + 3);
    const double around = median_of(std::vector<double>(monitor_ms.begin() + from, monitor_ms.begin() + to));
    slipped.push_back(std::fabs(monitor_ms[k] - around) > 3);
  }
  const auto slips = static_cast<size_t>(std::count(slipped.begin(), slipped.end(), true));
  EXPECT_LE(slips, size_t(kClicks) / 3) << "the player slipped too often to measure";
  std::printf(
      "%s: clicks on the speakers' monitor %+.1f ms after their instants (median), from %+.1f to %+.1f ms\n",
      setup.name.c_str(), median_of(monitor_ms), *std::min_element(monitor_ms.begin(), monitor_ms.end()),
      *std::max_element(monitor_ms.begin(), monitor_ms.end()));
  if (slips > 0) std::printf("%s: %zu clicks left out, the player slipped\n", setup.name.c_str(), slips);

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  std::vector<double> late, early_late;
  std::string each;
  for (size_t k = 0; k < clicked.size(); ++k) {
    const double at = clicked[k];
    // From a quarter second before it: the click before ended 0.45 s earlier.
    const double heard = sync::first_click_after(file.audio, at - 0.25);
    ASSERT_GE(heard, 0) << "click at " << at << " s";
    ASSERT_LT(heard, at + 0.25) << "click at " << at << " s";
    const double ms = (heard - at) * 1000;
    if (!slipped[k]) {
      late.push_back(ms);
      if (at < 3) early_late.push_back(ms);
    }
    char text[16];
    std::snprintf(text, sizeof text, slipped[k] ? " (%+.1f)" : " %+.1f", ms);
    each += text;
  }
  const double frame_ms = 1000.0 / fps;
  std::printf(
      "%s at %u fps: click late by %+.1f ms (median), %+.1f ms in the first 3 s, from %+.1f to %+.1f ms\n",
      setup.name.c_str(), fps, median_of(late), median_of(early_late),
      *std::min_element(late.begin(), late.end()), *std::max_element(late.begin(), late.end()));
  std::printf("  each click, ms:%s\n", each.c_str());
  EXPECT_NEAR(median_of(late), 0, frame_ms / 4);
  ASSERT_GE(early_late.size(), 2u) << "the player slipped in the first seconds";
  EXPECT_NEAR(median_of(early_late), 0, frame_ms / 4);
}

INSTANTIATE_TEST_SUITE_P(
    SoundServerSetUps, RecordingRoadSyncSetUp,
    ::testing::Combine(::testing::Values(SetUp{"timer_5ms", Feed::timer, 20, 5},
                                         // A player asking for 40 ms does not make the feed's blocks
                                         // longer than the 10 ms the recorder's stream asks for.
                                         SetUp{"timer_10ms", Feed::timer, 40, 10},
                                         SetUp{"fragments_5ms", Feed::fragments, 0, 5},
                                         SetUp{"fragments_20ms", Feed::fragments, 0, 20},
                                         SetUp{"fragments_50ms", Feed::fragments, 0, 50},
                                         SetUp{"fragments_50ms_late_start", Feed::fragments, 0, 50, false, 28},
                                         // Every core busy, as a build beside the recording makes it.
                                         SetUp{"timer_10ms_busy", Feed::timer, 40, 10, true},
                                         SetUp{"fragments_20ms_busy", Feed::fragments, 0, 20, true}),
                       ::testing::Values(30u, 60u)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) + "fps";
    });

}  // namespace
}  // namespace vostrel
