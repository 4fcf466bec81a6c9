// Runs one recorder for the recording benchmark and measures it from the
// outside: CPU time and peak resident memory of the child (wait4), wall
// time, and the time from the stop signal to the child's exit.
//
//   run_measured --out FILE [--stop-after SECONDS] [--signal INT|TERM] -- COMMAND [ARGS…]
//
// Without --stop-after the child is waited for until it exits by itself.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double to_seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  double stop_after = -1;
  int stop_signal = SIGINT;
  int first = argc;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      first = i + 1;
      break;
    }
    if (i + 1 >= argc) break;
    if (flag == "--out") {
      out = argv[++i];
    } else if (flag == "--stop-after") {
      stop_after = std::atof(argv[++i]);
    } else if (flag == "--signal") {
      stop_signal = std::string(argv[++i]) == "TERM" ? SIGTERM : SIGINT;
    }
  }
  if (out.empty() || first >= argc) {
    std::fprintf(stderr, "usage: run_measured --out FILE [--stop-after S] [--signal INT|TERM] -- COMMAND…\n");
    return 2;
  }

  const double start = monotonic_seconds();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("run_measured: fork");
    return 1;
  }
  if (child == 0) {
    execvp(argv[first], argv + first);
    std::perror("run_measured: exec");
    _exit(127);
  }

  double stop_sent = -1;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      std::perror("run_measured: wait4");
      return 1;
    }
    const double now = monotonic_seconds();
    if (stop_after >= 0 && stop_sent < 0 && now - start >= stop_after) {
      kill(child, stop_signal);
      stop_sent = now;
    }
    // Fine enough to time a stop that takes a tenth of a second.
    usleep(1000);
  }
  const double end = monotonic_seconds();

  FILE* file = std::fopen(out.c_str(), "w");
  if (file == nullptr) {
    std::perror("run_measured: output file");
    return 1;
  }
  std::fprintf(file, "wall_seconds=%.4f\n", end - start);
  std::fprintf(file, "user_seconds=%.4f\n", to_seconds(usage.ru_utime));
  std::fprintf(file, "system_seconds=%.4f\n", to_seconds(usage.ru_stime));
  std::fprintf(file, "cpu_seconds=%.4f\n", to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime));
  std::fprintf(file, "peak_rss_kb=%ld\n", usage.ru_maxrss);
  std::fprintf(file, "stop_to_exit_seconds=%.4f\n", stop_sent >= 0 ? end - stop_sent : -1.0);
  std::fprintf(file, "exit_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fclose(file);
  return 0;
}
