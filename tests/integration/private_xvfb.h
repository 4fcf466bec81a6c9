#pragma once

// An Xvfb server of its own for one test: any screen size, and a test may
// kill it to see how clients cope with a vanished server.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integration/child_process.h"

extern char** environ;

namespace vostrel::testing {

class PrivateXvfb {
 public:
  PrivateXvfb(uint32_t width, uint32_t height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", fd,           "-screen", "0",       screen,
                                     "-nolisten", "tcp",        "+extension", "RANDR",   "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // Xvfb writes its display number once it accepts connections. -noreset
    // keeps the screen when the last client leaves (a test connects often).
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateXvfb() { kill(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Ends the server at once and waits for it.
  void kill() { kill_and_reap(pid_); }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace vostrel::testing
