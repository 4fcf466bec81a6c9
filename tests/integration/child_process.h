#pragma once

// Helpers for the test servers that a test starts as child processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::testing {

// Ends the child at once, as a crash would, waits for it and forgets it.
inline void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Starts `args[0]` (looked up on PATH) with `env`, its output and errors
// thrown away; the child's id, or -1.
inline pid_t spawn_quiet(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What a child process reported before it ended by itself.
struct ChildReport {
  int exit_status = -1;  // -1 when it did not exit (a signal ended it)
  std::string text;      // what `body` answered
};

// Runs `body` in a forked child (a process of its own to limit, or to end
// in the middle of a step) and answers what it wrote back through a pipe.
// `body` ends the child with _exit when it wants another status than 0.
inline ChildReport run_in_child(const std::function<std::string()>& body) {
  ChildReport report;
  int fds[2];
  if (::pipe(fds) != 0) return report;
  pid_t child = ::fork();
  if (child < 0) return report;
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = body();
    ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    report.text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) report.exit_status = WEXITSTATUS(status);
  return report;
}

}  // namespace vostrel::testing
