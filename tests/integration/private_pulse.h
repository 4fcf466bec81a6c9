#pragma once

// A PulseAudio server of its own for one test, which the test may kill and
// start again (a sound server restart), with the devices a default.pa of
// the test's makes. The ordinary one plays its own tones, so they come
// back with the server: a null sink "Restart Speakers" (the default sink)
// playing a sine, and a source "Restart Microphone" (the default source)
// that carries a second sine in short fragments, as a real microphone
// does. While it lives, PULSE_SERVER points at it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/child_process.h"

extern char** environ;

namespace vostrel::testing {

class PrivatePulse {
 public:
  PrivatePulse(const std::filesystem::path& dir, double speaker_frequency, double mic_frequency)
      : PrivatePulse(dir, tone_devices(speaker_frequency, mic_frequency)) {}

  // The server with the devices `devices` makes: default.pa lines after the
  // protocol module, which the server needs to be reached.
  PrivatePulse(const std::filesystem::path& dir, const std::string& devices) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
    const std::string socket = (dir_ / "native").string();
    std::ofstream config(dir_ / "default.pa");
    config << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n" << devices;
    config.close();
    if (const char* previous = std::getenv("PULSE_SERVER")) previous_server_ = previous;
    server_ = "unix:" + socket;
    setenv("PULSE_SERVER", server_.c_str(), 1);
    started_ = start();
  }
  ~PrivatePulse() {
    kill();
    if (previous_server_) {
      setenv("PULSE_SERVER", previous_server_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the server and waits until it answers; false when it does not.
  bool start() {
    if (pid_ > 0) return true;
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
    const std::string home = "HOME=" + (dir_ / "home").string();
    std::vector<std::string> env = {runtime, home};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("HOME=", 0) != 0) env.push_back(entry);
    }
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     (dir_ / "default.pa").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--log-target=file:" + (dir_ / "pulse.log").string()};
    pid_ = spawn_quiet(std::move(args), std::move(env));
    if (pid_ <= 0) return false;
    const std::string probe = "pactl --server=" + server_ + " info >/dev/null 2>&1";
    for (int i = 0; i < 100; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Ends the server at once, as a crash would, and waits for it.
  void kill() { kill_and_reap(pid_); }

  // Whether the server answered when the object was made.
  bool started() const { return started_; }

  // The speakers playing a sine at `speaker_frequency` and the microphone
  // carrying one at `mic_frequency`.
  static std::string tone_devices(double speaker_frequency, double mic_frequency) {
    std::ostringstream devices;
    devices << "load-module module-null-sink sink_name=restart_speakers rate=44100 "
               "sink_properties=device.description=\"Restart\\ Speakers\"\n"
            << "load-module module-null-sink sink_name=restart_feed rate=44100 channels=1\n"
            << "load-module module-remap-source source_name=restart_mic master=restart_feed.monitor "
               "channels=1 master_channel_map=mono channel_map=mono "
               "source_properties=device.description=\"Restart\\ Microphone\"\n"
            << "load-module module-sine sink=restart_speakers frequency=" << speaker_frequency << "\n"
            << "load-module module-sine sink=restart_feed frequency=" << mic_frequency << "\n"
            << "set-default-sink restart_speakers\n"
            << "set-default-source restart_mic\n";
    return devices.str();
  }

 private:
  std::filesystem::path dir_;
  std::string server_;
  std::optional<std::string> previous_server_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace vostrel::testing
