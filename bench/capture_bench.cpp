// CPU cost of the X11 screen capture at 1080p on a private Xvfb: one grab
// with the cursor drawn in (MIT-SHM and plain XGetImage), the frame
// handler's copy into the ring, and a still screen captured for two seconds
// at 60 fps with and without XDamage. "server_ms" is the X server's CPU
// time, read from /proc, per frame or per second of capture.

#include <benchmark/benchmark.h>
#include <time.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/x11/screen_capture_x11.h"
#include "platform/linux/x11/x11_frame_grabber.h"
#include "recorder/frame_handler.h"
#include "tests/integration/private_xvfb.h"

namespace vostrel {
namespace {

testing::PrivateXvfb& server() {
  static testing::PrivateXvfb xvfb(1920, 1080);
  return xvfb;
}

double process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void grab_with_cursor(benchmark::State& state, GrabTransport transport) {
  auto connection = X11Connection::open(server().name());
  if (!connection) return state.SkipWithError(connection.error().c_str());
  auto grabber = X11FrameGrabber::create(**connection, MonitorHandle{0, 0, 1920, 1080}, transport);
  if (!grabber) return state.SkipWithError(grabber.error().c_str());
  if ((*grabber)->transport() != transport) return state.SkipWithError("transport not available");
  (void)(*grabber)->grab();  // the first grab pays for the server's set-up
  const double server_before = process_cpu_ms(server().pid());
  for (auto _ : state) {
    (*grabber)->refresh_cursor();
    auto frame = (*grabber)->grab();
    if (!frame) return state.SkipWithError(frame.error().c_str());
    (*grabber)->draw_cursor();
    benchmark::DoNotOptimize(frame->bgra);
  }
  state.counters["server_ms"] =
      benchmark::Counter(process_cpu_ms(server().pid()) - server_before, benchmark::Counter::kAvgIterations);
}

void BM_GrabSharedMemory(benchmark::State& state) {
  grab_with_cursor(state, GrabTransport::shared_memory);
}
void BM_GrabPlain(benchmark::State& state) {
  grab_with_cursor(state, GrabTransport::plain);
}
BENCHMARK(BM_GrabSharedMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrabPlain)->Unit(benchmark::kMillisecond)->Iterations(20);

class NullControl final : public CaptureControl {
 public:
  void stop() override {}
};

void BM_FrameHandlerCopy(benchmark::State& state) {
  auto ring = std::make_shared<TextureRing>(1920, 1080);
  auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  FrameHandler handler(FrameHandlerFlags{tx, make_flag(), ring});
  std::vector<uint8_t> pixels(size_t{1920} * 1080 * 4, 7);
  NullControl control;
  for (auto _ : state) {
    (void)handler.on_frame_arrived(FrameView{1920, 1080, 1920 * 4, pixels.data()}, control);
    (void)rx.try_receive();
  }
}
BENCHMARK(BM_FrameHandlerCopy)->Unit(benchmark::kMillisecond);

// Counts frames and takes the CPU clocks at the first frame, so that the
// connection's set-up and the first grab stay out of the figures.
class CountingHandler final : public CaptureFrameHandler {
 public:
  Status on_frame_arrived(const FrameView&, CaptureControl& control) override {
    if (++frames == 1) {
      started = std::chrono::steady_clock::now();
      client_at_start = thread_cpu_ms();
      server_at_start = process_cpu_ms(server().pid());
    }
    if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(2)) control.stop();
    return {};
  }
  void on_closed() override {}
  int frames = 0;
  std::chrono::steady_clock::time_point started;
  double client_at_start = 0;
  double server_at_start = 0;
};

// Two seconds of capture at 60 fps of a screen that does not change.
void still_screen(benchmark::State& state, bool skip_unchanged) {
  X11ScreenCapture capture(X11CaptureOptions{server().name(), GrabTransport::shared_memory, skip_unchanged});
  for (auto _ : state) {
    CountingHandler handler;
    Status ended = capture.capture(MonitorHandle{0, 0, 1920, 1080}, 60, handler);
    if (!ended) return state.SkipWithError(ended.error().c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - handler.started).count();
    state.counters["frames_per_s"] = (handler.frames - 1) / seconds;
    state.counters["client_cpu_ms_per_s"] = (thread_cpu_ms() - handler.client_at_start) / seconds;
    state.counters["server_cpu_ms_per_s"] =
        (process_cpu_ms(server().pid()) - handler.server_at_start) / seconds;
  }
}

void BM_StillScreenEveryTick(benchmark::State& state) {
  still_screen(state, false);
}
void BM_StillScreenWithDamage(benchmark::State& state) {
  still_screen(state, true);
}
BENCHMARK(BM_StillScreenEveryTick)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StillScreenWithDamage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vostrel

BENCHMARK_MAIN();
