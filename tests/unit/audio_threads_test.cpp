/*
 * Runs the microphone and system-audio thread bodies against a scripted audio host and checks the
 * lines they write, the order in which they build, play and close streams, their sleeps, and their
 * shared flags. Most tests go through Rig, which runs a body on the test thread. Each sleep of the
 * scripted clock runs the step registered for that sleep's index, so a test can change devices,
 * names or flags at known points and set stop to end the body. Parameterised tables cover the
 * hot-swap outcomes. A last test runs both bodies on real threads whose streams deliver from
 * threads of their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/captured_lines.h"
#include "fakes/scripted_audio_host.h"
#include "fakes/scripted_sleep_clock.h"
#include "recorder/audio_threads.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLines;
using testing::ScriptedAudioHost;
using testing::ScriptedDevice;
using testing::ScriptedSleepClock;
using Lines = std::vector<std::string>;
using Log = std::vector<std::string>;

constexpr auto kIn = AudioDeviceKind::input;
constexpr auto kOut = AudioDeviceKind::output;

// Drives one thread body on the test's own thread: every sleep of the body
// runs the step registered for its number, and the body ends at `stop_at`.
// Lines are stamped with the number of sleeps seen when they were written.
class Rig {
 public:
  Rig()
      : clock_([this](std::chrono::nanoseconds, size_t index) {
          // The clock numbers sleeps from 0. A step fires once, during the sleep with its index,
          // before the body's next cycle sees what it changed.
          auto step = steps_.find(index);
          if (step != steps_.end()) step->second();
          // Checked after the step, so a step registered at the stop index still runs and can read
          // the state the body left open. For example, with stop_at(2), the step at sleep 2 sees
          // the reopened device still active.
          if (index >= stop_at_) store_flag(stop, true);
        }),
        lines_([this] { return clock_.sleeps().size(); }) {
    // Both thread bodies send into this one queue. The receiving end is kept in the rig for its
    // whole lifetime and is never drained here.
    auto [tx, rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Assigns through the map, so a second step given for the same index replaces the first.
  void at(size_t sleep_index, std::function<void()> step) { steps_[sleep_index] = std::move(step); }
  void stop_at(size_t sleep_index) { stop_at_ = sleep_index; }

  void run_mic() {
    // The second argument is a fresh flag that no test reads. The rig's public names and flags are
    // passed in so steps and assertions share them with the body.
    mic_thread_main(MicThreadArgs{tx_, make_flag(), active_mic, mic_active, stop, mic_changed}, host, clock_);
  }
  void run_sys() {
    sys_audio_thread_main(SysAudioThreadArgs{tx_, make_flag(), active_sys_audio, stop, sys_audio_changed},
                          host, clock_);
  }

  Lines lines() const { return lines_.lines(); }
  std::vector<size_t> stamps() const { return lines_.stamps(); }
  const std::vector<std::chrono::nanoseconds>& sleeps() const { return clock_.sleeps(); }

  ScriptedAudioHost host;
  SharedName active_mic = make_name();
  SharedName active_sys_audio = make_name();
  SharedFlag mic_active = make_flag();
  SharedFlag mic_changed = make_flag();
  SharedFlag sys_audio_changed = make_flag();
  SharedFlag stop = make_flag();

 private:
  std::map<size_t, std::function<void()>> steps_;
  // With no call to stop_at, the body runs until sleep 1000 or until a step stores stop itself, as
  // the stop-during-pause tests do.
  size_t stop_at_ = 1000;
  // Declared before lines_, whose stamp callback reads this clock's sleeps.
  ScriptedSleepClock clock_;
  CapturedLines lines_;
  AudioBlockSender tx_;
  AudioBlockReceiver rx_;
};

// Three inputs with builtin as the default. The third one's play fails and reports "device busy",
// which the tests expect in their "Mic play:" lines.
void add_mics(ScriptedAudioHost& host) {
  host.add_device({"builtin", "Built-in", kIn});
  host.add_device({"usb", "USB Mic", kIn});
  host.add_device({"busy", "Busy Mic", kIn, {2, 48000}, false, false, "device busy"});
  host.set_default_input("builtin");
}

// The output-side mirror of add_mics. Its failing device reports "sink suspended", and spk-a is
// the default.
void add_outputs(ScriptedAudioHost& host) {
  host.add_device({"spk-a", "Speakers A", kOut});
  host.add_device({"spk-b", "Speakers B", kOut});
  host.add_device({"busy", "Busy Out", kOut, {2, 48000}, false, false, "sink suspended"});
  host.set_default_output("spk-a");
}

TEST(MicThread, WithoutAnyDeviceRecordsDesktopAudioOnly) {
  Rig rig;
  // Stop is set during the first sleep, so the body makes exactly one 50 ms poll after failing to
  // find any input.
  rig.stop_at(0);
  rig.run_mic();
  EXPECT_EQ(rig.lines(), (Lines{"No microphone detected — recording with desktop audio only"}));
  EXPECT_FALSE(load_flag(rig.mic_active));
  EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
}

TEST(MicThread, HotSwapClosesPausesAndOpensTheChosenDevice) {
  Rig rig;
  add_mics(rig.host);
  std::vector<bool> active_seen;
  // The swap is requested during poll sleep 0. Sleep 1 is the 80 ms pause between closing builtin
  // and opening usb, and sleep 2 is the first poll on the new device.
  rig.at(0, [&] {
    active_seen.push_back(load_flag(rig.mic_active));
    rig.active_mic->set("USB Mic");
    store_flag(rig.mic_changed, true);
  });
  rig.at(1, [&] { active_seen.push_back(load_flag(rig.mic_active)); });
  rig.at(2, [&] { active_seen.push_back(load_flag(rig.mic_active)); });
  rig.stop_at(2);
  rig.run_mic();

  EXPECT_EQ(rig.host.log(), (Log{"build input builtin", "play builtin", "close builtin", "build input usb",
                                 "play usb", "close usb"}));
  EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 80ms, 50ms}));
  // The chosen name is written in debug form: Some with the name in quotes, or None when no name
  // is set.
  EXPECT_EQ(rig.lines(), (Lines{"Mic hot-swap → Some(\"USB Mic\")"}));
  // Open, closed during the pause, open again; closed once the thread ends.
  EXPECT_EQ(active_seen, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(load_flag(rig.mic_active));
  EXPECT_FALSE(load_flag(rig.mic_changed));
}

// One hot-swap outcome. The lines field holds the exact lines the swap must write, and
// active_after holds mic_active as read two sleeps after the swap.
struct MicSwapCase {
  const char* label;
  std::optional<std::string> new_name;
  bool remove_default;
  Lines lines;
  bool active_after;
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const MicSwapCase& c, std::ostream* os) {
  *os << c.label;
}

class MicHotSwap : public ::testing::TestWithParam<MicSwapCase> {};

TEST_P(MicHotSwap, WritesTheNameInDebugFormAndSetsMicActive) {
  const MicSwapCase& c = GetParam();
  Rig rig;
  add_mics(rig.host);
  bool active_after = false;
  rig.at(0, [&] {
    // Removes the default input before the swap. In the no_device_left case, usb and busy stay
    // registered, yet a None name still finds no device, so a cleared name is resolved through the
    // default input.
    if (c.remove_default) rig.host.remove_device("builtin");
    rig.active_mic->set(c.new_name);
    store_flag(rig.mic_changed, true);
  });
  rig.at(2, [&] { active_after = load_flag(rig.mic_active); });
  rig.stop_at(2);
  rig.run_mic();
  EXPECT_EQ(rig.lines(), c.lines);
  EXPECT_EQ(active_after, c.active_after);
}

// The generator turns each label into the test name, so labels must stay unique and use only
// letters, digits and underscores. In the second case the name is Desk "Pro"\2, and its line
// escapes both quotes and the backslash.
INSTANTIATE_TEST_SUITE_P(
    Table, MicHotSwap,
    ::testing::Values(MicSwapCase{"back_to_default", std::nullopt, false, {"Mic hot-swap → None"}, true},
                      MicSwapCase{"unknown_name_opens_default_silently",
                                  "Desk \"Pro\"\\2",
                                  false,
                                  {"Mic hot-swap → Some(\"Desk \\\"Pro\\\"\\\\2\")"},
                                  true},
                      MicSwapCase{"no_device_left",
                                  std::nullopt,
                                  true,
                                  {"Mic hot-swap → None",
                                   "Mic hot-swap: no device found, continuing with desktop audio only"},
                                  false},
                      MicSwapCase{"device_that_does_not_start",
                                  "Busy Mic",
                                  false,
                                  {"Mic hot-swap → Some(\"Busy Mic\")", "Mic play: device busy"},
                                  false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MicThread, StreamThatDoesNotStartIsKeptButNotActive) {
  Rig rig;
  add_mics(rig.host);
  rig.host.set_default_input("busy");
  rig.stop_at(0);
  rig.run_mic();
  EXPECT_EQ(rig.lines(), (Lines{"Mic play: device busy"}));
  // The failed stream is still closed once, when the body ends.
  EXPECT_EQ(rig.host.log(), (Log{"build input busy", "play busy", "close busy"}));
}

// A stream that ends because its device or server went away (a sound
// server restart) is reopened at once, with the reopen's lines and pause;
// while no device is found, later cycles try again without a line, and the
// open that works says so. A non-terminal error changes nothing.
TEST(MicThread, AStreamThatEndsIsReopenedAsSoonAsADeviceIsBack) {
  Rig rig;
  add_mics(rig.host);
  std::vector<bool> active_seen;
  // The first report field marks a stream that has ended. False, as here, only writes the error
  // line and leaves the stream as it is.
  rig.at(0, [&] { rig.host.streams().at(0)->report({false, "overrun"}); });
  rig.at(1, [&] {
    active_seen.push_back(load_flag(rig.mic_active));
    rig.host.remove_device("builtin");
    rig.host.remove_device("usb");
    rig.host.remove_device("busy");
    rig.host.set_default_input(std::nullopt);
    // Reported as ended after every device is gone. The body closes builtin, pauses 80 ms, and
    // tries to reopen.
    rig.host.streams().at(0)->report({true, "Connection terminated"});
  });
  rig.at(3, [&] { active_seen.push_back(load_flag(rig.mic_active)); });
  // Devices return during the 80 ms pause at sleep 6. The reopen after it succeeds and writes a
  // second "Mic hot-swap → None", while the failed tries at sleeps 4 and 5 wrote nothing.
  rig.at(6, [&] { add_mics(rig.host); });
  rig.at(8, [&] { active_seen.push_back(load_flag(rig.mic_active)); });
  rig.stop_at(8);
  rig.run_mic();
  EXPECT_EQ(active_seen, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(rig.lines(), (Lines{"Mic stream error: overrun", "Mic stream error: Connection terminated",
                                "Mic hot-swap → None",
                                "Mic hot-swap: no device found, continuing with desktop audio only",
                                "Mic hot-swap → None"}));
  // Between the two builtin streams, no build appears, because the failed tries found no device to
  // build.
  EXPECT_EQ(rig.host.log(), (Log{"build input builtin", "play builtin", "close builtin", "build input builtin",
                                 "play builtin", "close builtin"}));
  // The pause after the close, then a pause before every later try.
  EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 50ms, 80ms, 50ms, 80ms, 50ms, 80ms,
                                                                  50ms, 50ms}));
}

TEST(MicThread, StopDuringTheReopenPauseOpensTheDeviceThenCloses) {
  Rig rig;
  add_mics(rig.host);
  rig.at(0, [&] {
    rig.active_mic->set("USB Mic");
    store_flag(rig.mic_changed, true);
  });
  // Stop arrives during the 80 ms pause, yet usb is still built and played, and it is closed only
  // after one more 50 ms poll.
  rig.at(1, [&] { store_flag(rig.stop, true); });
  rig.run_mic();
  EXPECT_EQ(rig.host.log(), (Log{"build input builtin", "play builtin", "close builtin", "build input usb",
                                 "play usb", "close usb"}));
  EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 80ms, 50ms}));
}

TEST(SysAudioThread, FollowsANewDefaultOutputInTheTwentiethCycle) {
  Rig rig;
  add_outputs(rig.host);
  // The default changes at sleep 2. It is only compared once every 20 poll cycles, so the swap
  // happens after the check of cycle 20.
  rig.at(2, [&] { rig.host.set_default_output("spk-b"); });
  rig.stop_at(45);
  rig.run_sys();
  EXPECT_EQ(rig.lines(),
            (Lines{"OS Default Device changed! Auto-swapping loopback...", "Sys Audio hot-swap → None"}));
  // 19 poll sleeps precede the check of cycle 20; the reopen pause follows it.
  EXPECT_EQ(rig.stamps(), (std::vector<size_t>{19, 20}));
  // Sleep 19 is the reopen pause that follows cycle 20's check, matching the stamps 19 and 20 of
  // the two lines.
  EXPECT_EQ(rig.sleeps().at(19), 80ms);
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-a", "play spk-a", "close spk-a", "build input spk-b",
                                 "play spk-b", "close spk-b"}));
  EXPECT_FALSE(load_flag(rig.sys_audio_changed));
}

TEST(SysAudioThread, IgnoresTheDefaultWhileANameIsInForce) {
  Rig rig;
  add_outputs(rig.host);
  // With a name in force, the default is never queried, not even for the first open, as the zero
  // query count shows.
  rig.active_sys_audio->set("Speakers A");
  rig.at(2, [&] { rig.host.set_default_output("spk-b"); });
  rig.stop_at(45);
  rig.run_sys();
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-a", "play spk-a", "close spk-a"}));
  EXPECT_EQ(rig.host.default_output_queries(), 0u);
}

TEST(SysAudioThread, WithoutOutputAtFirstOpenPicksUpADefaultThatAppears) {
  Rig rig;
  add_outputs(rig.host);
  // With no default at the first open, nothing is built and no line is written. The default set at
  // sleep 5 is picked up at cycle 20 like any change.
  rig.host.set_default_output(std::nullopt);
  rig.at(5, [&] { rig.host.set_default_output("spk-b"); });
  rig.stop_at(25);
  rig.run_sys();
  EXPECT_EQ(rig.lines(),
            (Lines{"OS Default Device changed! Auto-swapping loopback...", "Sys Audio hot-swap → None"}));
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-b", "play spk-b", "close spk-b"}));
}

TEST(SysAudioThread, UnchangedDefaultIsComparedButNotReopened) {
  Rig rig;
  add_outputs(rig.host);
  rig.stop_at(45);
  rig.run_sys();
  EXPECT_TRUE(rig.lines().empty());
  // One query for the first open, one in each of cycles 20 and 40.
  EXPECT_EQ(rig.host.default_output_queries(), 3u);
  // Comparing an unchanged default rebuilds nothing, so the first stream lives until the end.
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-a", "play spk-a", "close spk-a"}));
}

// Like MicSwapCase, but it checks the host's stream log instead of an active flag, since this
// thread shares no active flag.
struct SysSwapCase {
  const char* label;
  std::optional<std::string> new_name;
  bool remove_default;
  Lines lines;
  Log log;
};

void PrintTo(const SysSwapCase& c, std::ostream* os) {
  *os << c.label;
}

class SysAudioHotSwap : public ::testing::TestWithParam<SysSwapCase> {};

TEST_P(SysAudioHotSwap, ReopensWithItsLines) {
  const SysSwapCase& c = GetParam();
  Rig rig;
  add_outputs(rig.host);
  rig.at(0, [&] {
    // Clearing the default makes an unknown name find nothing. The old stream is still closed, and
    // no other is built.
    if (c.remove_default) rig.host.set_default_output(std::nullopt);
    rig.active_sys_audio->set(c.new_name);
    store_flag(rig.sys_audio_changed, true);
  });
  rig.stop_at(2);
  rig.run_sys();
  EXPECT_EQ(rig.lines(), c.lines);
  EXPECT_EQ(rig.host.log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Table, SysAudioHotSwap,
                         ::testing::Values(SysSwapCase{"chosen_device",
                                                       "Speakers B",
                                                       false,
                                                       {"Sys Audio hot-swap → Some(\"Speakers B\")"},
                                                       {"build input spk-a", "play spk-a", "close spk-a",
                                                        "build input spk-b", "play spk-b", "close spk-b"}},
                                           SysSwapCase{"no_device_found",
                                                       "Gone",
                                                       true,
                                                       {"Sys Audio hot-swap → Some(\"Gone\")",
                                                        "Sys Audio hot-swap: no device found"},
                                                       {"build input spk-a", "play spk-a", "close spk-a"}},
                                           SysSwapCase{"device_that_does_not_start",
                                                       "Busy Out",
                                                       false,
                                                       {"Sys Audio hot-swap → Some(\"Busy Out\")",
                                                        "Desktop loopback play: sink suspended"},
                                                       {"build input spk-a", "play spk-a", "close spk-a",
                                                        "build input busy", "play busy", "close busy"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Same shape as the microphone test: a terminal report at sleep 1 with no default, silent retries,
// and a reopen of spk-a after the default returns at sleep 4.
TEST(SysAudioThread, ALoopbackThatEndsIsReopenedAsSoonAsADeviceIsBack) {
  Rig rig;
  add_outputs(rig.host);
  rig.at(1, [&] {
    rig.host.set_default_output(std::nullopt);
    rig.host.streams().at(0)->report({true, "Connection terminated"});
  });
  rig.at(4, [&] { rig.host.set_default_output("spk-a"); });
  rig.stop_at(7);
  rig.run_sys();
  EXPECT_EQ(rig.lines(), (Lines{"Desktop loopback error: Connection terminated", "Sys Audio hot-swap → None",
                                "Sys Audio hot-swap: no device found", "Sys Audio hot-swap → None"}));
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-a", "play spk-a", "close spk-a", "build input spk-a",
                                 "play spk-a", "close spk-a"}));
}

TEST(SysAudioThread, LoopbackThatDoesNotStartStaysOpenUntilTheEnd) {
  Rig rig;
  add_outputs(rig.host);
  // The failing loopback is written once as a play error, kept without a retry, and closed when
  // the body ends.
  rig.host.set_default_output("busy");
  rig.stop_at(3);
  rig.run_sys();
  EXPECT_EQ(rig.lines(), (Lines{"Desktop loopback play: sink suspended"}));
  EXPECT_EQ(rig.host.log(), (Log{"build input busy", "play busy", "close busy"}));
}

TEST(SysAudioThread, StopDuringTheReopenPauseOpensTheDeviceThenCloses) {
  Rig rig;
  add_outputs(rig.host);
  rig.at(0, [&] {
    rig.active_sys_audio->set("Speakers B");
    store_flag(rig.sys_audio_changed, true);
  });
  rig.at(1, [&] { store_flag(rig.stop, true); });
  rig.run_sys();
  EXPECT_EQ(rig.host.log(), (Log{"build input spk-a", "play spk-a", "close spk-a", "build input spk-b",
                                 "play spk-b", "close spk-b"}));
  EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 80ms, 50ms}));
}

// Both threads on real threads, with streams that deliver from threads of
// their own: nothing may race, and stopping releases every sending end.
TEST(AudioThreads, RunConcurrentlyAndReleaseTheirQueuesWhenStopped) {
  CapturedLines lines;
  ScriptedAudioHost host;
  // Streams then call back from their own threads, so the queues and shared flags are used
  // concurrently with each body.
  host.set_stream_threads(true);
  host.add_device({"mic", "Mic", kIn, {1, 48000}});
  host.add_device({"usb", "USB Mic", kIn, {2, 48000}});
  host.add_device({"spk", "Speakers", kOut, {2, 48000}});
  host.set_default_input("mic");
  host.set_default_output("spk");

  auto [mic_tx, mic_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  auto [sys_tx, sys_rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
  SharedName active_mic = make_name();
  SharedFlag mic_active = make_flag();
  SharedFlag mic_changed = make_flag();
  SharedFlag stop = make_flag();
  // Binds the host and real clock, and leaves a callable that takes the thread arguments, as
  // std::thread needs.
  auto run_mic = bind_mic_thread(host, system_clock());
  auto run_sys = bind_sys_audio_thread(host, system_clock());
  // The senders are moved in, so the test holds no sending end of its own. After the joins,
  // has_senders can only reflect what the threads released.
  std::thread mic_thread(
      run_mic, MicThreadArgs{std::move(mic_tx), make_flag(), active_mic, mic_active, stop, mic_changed});
  std::thread sys_thread(run_sys,
                         SysAudioThreadArgs{std::move(sys_tx), make_flag(), make_name(), stop, make_flag()});

  // Waits for a condition; the limit only keeps a broken build from hanging.
  const auto eventually = [](const std::function<bool()>& condition) {
    // At most 2000 checks 5 ms apart, about ten seconds. The condition is checked once more after
    // the loop, so a late success still counts.
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
    return condition();
  };
  size_t mic_blocks = 0;
  size_t sys_blocks = 0;
  // Blocks are drained and added up on every check until both queues have delivered at least one.
  EXPECT_TRUE(eventually([&] {
    mic_blocks += mic_rx.drain().size();
    sys_blocks += sys_rx.drain().size();
    return mic_blocks > 0 && sys_blocks > 0;
  }));
  active_mic->set("USB Mic");
  store_flag(mic_changed, true);
  // Waits for exactly one play of usb, which shows the swap opened the chosen device once.
  EXPECT_TRUE(eventually([&] {
    auto log = host.log();
    return std::count(log.begin(), log.end(), "play usb") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return load_flag(mic_active); }));
  store_flag(stop, true);
  mic_thread.join();
  sys_thread.join();

  EXPECT_FALSE(load_flag(mic_active));
  // After the joins, neither queue has a sender left. Every stream the host made, including the
  // replaced builtin one, is closed.
  EXPECT_FALSE(mic_rx.has_senders());
  EXPECT_FALSE(sys_rx.has_senders());
  for (const auto& stream : host.streams()) EXPECT_TRUE(stream->closed());
  // Only the swap writes a line, because the system thread keeps a fresh empty name and its
  // default never changes.
  EXPECT_EQ(lines.lines(), (Lines{"Mic hot-swap → Some(\"USB Mic\")"}));
}

}  // namespace
}  // namespace vostrel
