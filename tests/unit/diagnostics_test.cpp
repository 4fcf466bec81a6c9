#include "common/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vostrel {
namespace {

// stderr becomes a pipe that nobody reads and that is already full, as when
// the program's output goes to a terminal multiplexer or a log reader that
// has stopped. PulseAudio's threads write diagnostics: a blocking write
// there would stall the sound.
class FullStderrPipe {
 public:
  FullStderrPipe() {
    if (::pipe(fds_) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    // Back to blocking, as a real stderr is: only the queue keeps callers from waiting.
    ::fcntl(fds_[1], F_SETFL, flags);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~FullStderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool ok() const { return saved_ >= 0; }

  // Reads what arrives until `text` has been seen (or the pipe is quiet for 10 s).
  bool read_until(const std::string& text) {
    std::string seen;
    const int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n > 0) {
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.find(text) != std::string::npos) return true;
        // Keep the tail only: the filler is large.
        if (seen.size() > 2 * text.size() + 65536) seen.erase(0, seen.size() - text.size() - 65536);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return false;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Diagnostics, LinesNeverWaitForAFullStderrPipeAndArriveOnceItIsRead) {
  FullStderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  // From another thread, as PulseAudio's call it; the bound only keeps a
  // blocking write from hanging the test run.
  auto written = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) diag_line("line " + std::to_string(i) + " of a stalled stream");
    diag_line("last line");
  });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Once the stream is read again, the queued lines follow, the last one too
  // (lines past the queue's limit are counted instead).
  EXPECT_TRUE(pipe.read_until("last line\n"));
  EXPECT_TRUE(flush_diagnostics(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vostrel
