#include "platform/linux/ffmpeg/x264_costs.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/yuv_converter_libyuv.h"

namespace vostrel {
namespace {

// The measurement's frames: 1080p at 60 fps and the highest quality's bit
// rate, the heaviest common recording. A handful of frames is enough: the
// cost per frame varies by a few per cent from run to run. Smaller frames
// cost less, but not in proportion (at 960x540 superfast read 39 ms per
// 1080p frame against 32 at 1080p, ultrafast 20 against 15).
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int64_t kBitrate = 15'000'000;
constexpr int kPictures = 6;
constexpr int kFrames = 24;

constexpr std::string_view kHeader = "vostrel x264 costs 1";
// A cost outside these bounds is not a measurement of this encoder.
constexpr double kLowestCost = 0.1;
constexpr double kHighestCost = 100'000;
// How much one recording that fell behind may raise a cost, at least and at most.
constexpr double kLeastRaise = 1.1;
constexpr double kMostRaise = 2.0;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Picture k of a loop of moving content where every pixel changes from one
// picture to the next and bands move diagonally: the heavy case, as a
// screen full of video or scrolling.
std::vector<uint8_t> synthetic_picture(int k) {
  std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = bgra.data() + (size_t(y) * kWidth + size_t(x)) * 4;
      p[0] = static_cast<uint8_t>(((x + 12 * k) ^ y) & 0xFF);
      p[1] = static_cast<uint8_t>(((x + y) >> 3) + 43 * k);
      p[2] = static_cast<uint8_t>((x - y + 24 * k) >> 2);
      p[3] = 0;
    }
  }
  return bgra;
}

// The sink's encoder settings that matter to the cost, on one thread.
ffmpeg::CodecContextPtr open_measured_encoder(const char* preset) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return nullptr;
  ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  AVCodecContext* c = context.get();
  c->width = kWidth;
  c->height = kHeight;
  c->time_base = AVRational{1, kFps};
  c->framerate = AVRational{kFps, 1};
  c->gop_size = kFps;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->bit_rate = kBitrate;
  c->rc_max_rate = kBitrate;
  c->rc_buffer_size = static_cast<int>(kBitrate);
  c->thread_count = 1;
  av_opt_set(c->priv_data, "preset", preset, 0);
  av_opt_set(c->priv_data, "profile", "main", 0);
  av_opt_set(c->priv_data, "coder", "cabac", 0);
  av_opt_set(c->priv_data, "x264-params", "rc-lookahead=5:sync-lookahead=0", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
  return context;
}

// CPU ms per measured frame at `preset`, conversion included; 0 on failure.
double measure_preset(const char* preset, const std::vector<std::vector<uint8_t>>& pictures) {
  ffmpeg::CodecContextPtr context = open_measured_encoder(preset);
  ffmpeg::FramePtr frame(av_frame_alloc());
  ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!context || !frame || !packet) return 0;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return 0;
  YuvConverter converter(kWidth, kHeight, kWidth, kHeight, YuvLayout::i420);
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) av_packet_unref(packet.get());
  };
  const double start = thread_cpu_ms();
  for (int i = 0; i < kFrames; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) return 0;
    converter.convert(pictures[size_t(i % kPictures)].data(), size_t{kWidth} * 4, frame->data,
                      frame->linesize);
    frame->pts = i;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return 0;
    drain();
  }
  if (avcodec_send_frame(context.get(), nullptr) < 0) return 0;
  drain();
  return (thread_cpu_ms() - start) / kFrames;
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name")) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown CPU";
}

std::optional<X264Costs> read_kept_costs() {
  const std::filesystem::path file = x264_cost_file();
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_x264_costs(text.str(), x264_cost_machine());
}

// What this process knows; never destroyed, as the measuring thread may
// still run when the process exits.
struct CostBook {
  std::mutex mutex;
  std::optional<X264Costs> known;
  bool learning = false;
};

CostBook& book() {
  static CostBook* const instance = new CostBook;
  return *instance;
}

// The calling thread at idle priority: it runs only on cores nothing else wants.
void lower_own_priority() {
  sched_param param{};
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  }
}

}  // namespace

X264Costs measure_x264_costs() {
  // The encoder's statistics at its close would fill the diagnostics stream.
  av_log_set_level(std::min(av_log_get_level(), AV_LOG_ERROR));
  std::vector<std::vector<uint8_t>> pictures;
  for (int k = 0; k < kPictures; ++k) pictures.push_back(synthetic_picture(k));
  X264Costs costs = assumed_x264_costs();
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    const double ms = measure_preset(kX264Presets[i], pictures);
    if (ms > kLowestCost) costs.ms_per_1080p_frame[i] = ms;
  }
  return costs;
}

std::string x264_cost_machine() {
  std::string machine = cpu_model() + "; " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                        " cores; FFmpeg " + av_version_info() + "; libavcodec " +
                        std::to_string(avcodec_version());
  std::replace_if(
      machine.begin(), machine.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
  return machine;
}

std::string format_x264_costs(const X264Costs& costs, const std::string& machine) {
  std::string text = std::string(kHeader) + "\nmachine " + machine + "\n";
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%.2f", costs.ms_per_1080p_frame[i]);
    text += std::string(kX264Presets[i]) + " " + value + "\n";
  }
  return text;
}

std::optional<X264Costs> parse_x264_costs(std::string_view text, const std::string& machine) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a file cut short
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 2 + kX264Presets.size() || lines[0] != kHeader || lines[1] != "machine " + machine)
    return std::nullopt;
  X264Costs costs;
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    std::string_view line = lines[2 + i];
    const std::string_view name = kX264Presets[i];
    if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != ' ')
      return std::nullopt;
    line.remove_prefix(name.size() + 1);
    double ms = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), ms);
    if (error != std::errc() || end != line.data() + line.size() ||
        !(ms >= kLowestCost && ms <= kHighestCost))
      return std::nullopt;
    costs.ms_per_1080p_frame[i] = ms;
  }
  return costs;
}

std::filesystem::path x264_cost_file() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::filesystem::path(cache) / "vostrel" / "x264-costs";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".cache" / "vostrel" / "x264-costs";
  return {};
}

bool keep_x264_costs(const X264Costs& costs) {
  const std::filesystem::path file = x264_cost_file();
  if (file.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::filesystem::path part = file;
  part += ".part-" + std::to_string(getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << format_x264_costs(costs, x264_cost_machine());
    if (!out.flush()) {
      std::filesystem::remove(part, error);
      return false;
    }
  }
  std::filesystem::rename(part, file, error);
  if (!error) return true;
  std::filesystem::remove(part, error);
  return false;
}

X264Costs current_x264_costs() {
  CostBook& b = book();
  std::lock_guard lock(b.mutex);
  return b.known.value_or(assumed_x264_costs());
}

void start_x264_cost_measurement(std::chrono::milliseconds delay) {
  std::optional<X264Costs> kept = read_kept_costs();
  {
    CostBook& b = book();
    std::lock_guard lock(b.mutex);
    b.learning = true;
    if (kept) b.known = kept;
  }
  if (kept) return;
  try {
    std::thread([delay] {
      pthread_setname_np(pthread_self(), "x264 costs");
      lower_own_priority();
      std::this_thread::sleep_for(delay);
      const X264Costs measured = measure_x264_costs();
      {
        CostBook& b = book();
        std::lock_guard lock(b.mutex);
        // A recording that fell behind meanwhile corrected the assumed
        // costs: the measurement knows better.
        b.known = measured;
      }
      (void)keep_x264_costs(measured);
      // The encoders' buffers go back to the system, not to this thread's heap.
      malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the assumed costs stay.
  }
}

X264Costs load_or_measure_x264_costs() {
  std::optional<X264Costs> costs = read_kept_costs();
  if (!costs) {
    costs = measure_x264_costs();
    (void)keep_x264_costs(*costs);
  }
  CostBook& b = book();
  std::lock_guard lock(b.mutex);
  b.known = costs;
  return *costs;
}

void note_x264_fell_behind(const std::string& preset, double shortfall) {
  CostBook& b = book();
  X264Costs costs;
  {
    std::lock_guard lock(b.mutex);
    if (!b.learning) return;
    costs = b.known.value_or(assumed_x264_costs());
    const double raise = std::clamp(shortfall, kLeastRaise, kMostRaise);
    double floor = 0;
    for (size_t i = kX264Presets.size(); i-- > 0;) {
      double& ms = costs.ms_per_1080p_frame[i];
      if (preset == kX264Presets[i]) ms = std::min(ms * raise, kHighestCost);
      // A heavier preset never costs less than a lighter one.
      ms = std::max(ms, floor);
      floor = ms;
    }
    b.known = costs;
  }
  (void)keep_x264_costs(costs);
}

}  // namespace vostrel
