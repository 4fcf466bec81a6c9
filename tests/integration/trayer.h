/*
 * Spawns trayer with a fixed argument list when constructed, and on destruction sends it SIGTERM
 * and waits to reap it. started() reports whether the spawn succeeded, and copying is deleted so
 * one object owns the process.
 */
#pragma once

// A real XEmbed tray host (Debian's `trayer`) for the length of one test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace vostrel::testing {

class Trayer {
 public:
  Trayer() {
    std::vector<std::string> args{"trayer", "--edge",      "top",     "--align",       "right", "--height",
                                  "32",     "--widthtype", "request", "--SetDockType", "true"};
    std::vector<char*> argv;
    // argv points into args' own buffers, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so the destructor signals nothing.
    if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Trayer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Trayer(const Trayer&) = delete;
  Trayer& operator=(const Trayer&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vostrel::testing
