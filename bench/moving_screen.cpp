// A moving screen for the recording benchmark: one window covering the X
// screen, fed at a fixed rate from a few pre-rendered pictures through
// MIT-SHM, so that every pixel changes on every frame while the client itself
// costs little. Each frame carries its number (frame_code.h) so a recording
// can be checked for distinct frames.
//
//   moving_screen [--fps N] [--seconds S] [--pictures K] [--below 1] [--height H] [--on-grid 1]
//
// --below 1 keeps it under every other window, as a desktop under a program's
// windows (the idle-cost benchmark records the program's layer over it).
// --height H moves only a band of H pixels at the top of the screen (the
// frame code included): moving content that a compositing manager on Xvfb
// can keep up with.
// --on-grid 1 numbers each frame by its slot on the frame-rate grid from
// frame 0: after a late tick the numbers skip, so that frame n is up from
// about start + n periods however late the screen ran (the kill benchmark
// maps instants to frames); without it the numbers count the frames shown.
//
// Runs until SIGINT/SIGTERM (or S seconds), prints "ready" (with the
// monotonic instant of frame 0) once the first frame is up and its own
// figures at the end.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame_code.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int /*signal*/) {
  stop_requested = 1;
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SharedPicture {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
};

// Picture k of the loop. Green moves by 43 levels from one picture to the
// next (and by a multiple of 43 that is not 256 when the loop wraps), so
// every pixel changes on every frame; red and blue add bands moving
// diagonally so the encoder has motion to follow.
void render_picture(XImage* image, int k) {
  for (int y = 0; y < image->height; ++y) {
    auto* row = reinterpret_cast<uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      p[0] = static_cast<uint8_t>(((x + 12 * k) ^ y) & 0xFF);
      p[1] = static_cast<uint8_t>(((x + y) >> 3) + 43 * k);
      p[2] = static_cast<uint8_t>((x - y + 24 * k) >> 2);
      p[3] = 0;
    }
  }
}

bool create_picture(Display* dpy, Visual* visual, int width, int height, SharedPicture& out) {
  out.image = XShmCreateImage(dpy, visual, 24, ZPixmap, nullptr, &out.shm, static_cast<unsigned>(width),
                              static_cast<unsigned>(height));
  if (out.image == nullptr || out.image->bits_per_pixel != 32) return false;
  const size_t bytes = static_cast<size_t>(out.image->bytes_per_line) * static_cast<size_t>(height);
  out.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (out.shm.shmid < 0) return false;
  out.shm.shmaddr = static_cast<char*>(shmat(out.shm.shmid, nullptr, 0));
  if (out.shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
  out.image->data = out.shm.shmaddr;
  out.shm.readOnly = False;
  if (XShmAttach(dpy, &out.shm) == 0) return false;
  XSync(dpy, False);
  shmctl(out.shm.shmid, IPC_RMID, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int fps = 60;
  double seconds = 0;
  int pictures = 6;
  bool below = false;
  int band = 0;
  bool on_grid = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--fps") {
      fps = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--pictures") {
      pictures = std::atoi(argv[i + 1]);
    } else if (flag == "--below") {
      below = std::atoi(argv[i + 1]) != 0;
    } else if (flag == "--height") {
      band = std::atoi(argv[i + 1]);
    } else if (flag == "--on-grid") {
      on_grid = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr, "moving_screen: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // An even loop keeps each picture's code shade right when it comes round again.
  if (fps < 1 || pictures < 2 || pictures % 2 != 0) {
    std::fprintf(stderr, "moving_screen: --fps >= 1 and an even --pictures >= 2 needed\n");
    return 2;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "moving_screen: cannot open the display\n");
    return 1;
  }
  if (XShmQueryExtension(dpy) == 0) {
    std::fprintf(stderr, "moving_screen: the X server has no MIT-SHM\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen);
  const int height = band > 0 ? std::min(band, DisplayHeight(dpy, screen)) : DisplayHeight(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(dpy, screen);
  const Window window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  if (below) {
    XMapWindow(dpy, window);
    XLowerWindow(dpy, window);
  } else {
    XMapRaised(dpy, window);
  }
  const GC gc = XCreateGC(dpy, window, 0, nullptr);

  std::vector<SharedPicture> loop(static_cast<size_t>(pictures));
  for (int k = 0; k < pictures; ++k) {
    if (!create_picture(dpy, visual, width, height, loop[static_cast<size_t>(k)])) {
      std::fprintf(stderr, "moving_screen: cannot create a shared picture\n");
      return 1;
    }
    render_picture(loop[static_cast<size_t>(k)].image, k);
  }

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const int64_t period = 1'000'000'000 / fps;
  const int64_t start = monotonic_ns();
  const double cpu_start = cpu_seconds();
  int64_t next = start;
  uint32_t shown = 0;
  uint32_t number = 0;  // the frame code: the count shown, or the slot on the grid
  uint32_t late_ticks = 0;
  while (stop_requested == 0) {
    SharedPicture& picture = loop[number % static_cast<uint32_t>(pictures)];
    vostrel::bench::stamp_frame_code(reinterpret_cast<uint8_t*>(picture.image->data),
                                     static_cast<size_t>(picture.image->bytes_per_line), number);
    XShmPutImage(dpy, window, gc, picture.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), False);
    // The server has read the picture once the round trip returns, so it
    // may be stamped again.
    XSync(dpy, False);
    if (shown == 0) {
      // The instant of frame 0 on the monotonic clock: frame n is up from
      // about start + n periods (a benchmark maps kill instants to frames).
      std::printf("ready start_ns=%lld period_ns=%lld\n", static_cast<long long>(start),
                  static_cast<long long>(period));
      std::fflush(stdout);
    }
    ++shown;
    ++number;
    next += period;
    const int64_t now = monotonic_ns();
    if (seconds > 0 && static_cast<double>(now - start) / 1e9 >= seconds) break;
    if (now > next + period) {
      ++late_ticks;
      if (on_grid) {
        number = static_cast<uint32_t>((now - start) / period + 1);
        next = start + static_cast<int64_t>(number) * period;
      } else {
        next = now;
      }
    }
    const timespec until{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && stop_requested == 0) {
    }
  }
  const double elapsed = static_cast<double>(monotonic_ns() - start) / 1e9;
  const double cpu = cpu_seconds() - cpu_start;
  std::printf(
      "moving_screen frames_shown=%u late_ticks=%u seconds=%.3f fps=%.2f cpu_seconds=%.3f "
      "cpu_per_second=%.4f\n",
      shown, late_ticks, elapsed, shown / elapsed, cpu, cpu / elapsed);
  std::fflush(stdout);

  for (SharedPicture& picture : loop) {
    XShmDetach(dpy, &picture.shm);
    shmdt(picture.shm.shmaddr);
    picture.image->data = nullptr;
    XDestroyImage(picture.image);
  }
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, window);
  XCloseDisplay(dpy);
  return 0;
}
