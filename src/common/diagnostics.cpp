#include "common/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vostrel {
namespace {

// Lines queued for stderr at most; beyond it lines are dropped (and
// counted) rather than blocking the caller.
constexpr size_t kQueuedBytesLimit = 256 * 1024;
// How long the end of the process waits for queued lines to be written.
constexpr auto kExitFlushBound = std::chrono::seconds(1);

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The lines on their way to stderr. diag_line is called from threads that
// must not wait (PulseAudio's, the encoder's): it only queues, and a thread
// of its own does the blocking writes, so a stderr pipe nobody reads stalls
// that thread alone. The writer is never destroyed (its thread may still
// block in a write at exit), so nothing touches it after static destruction.
class LineWriter {
 public:
  static LineWriter& get() {
    static LineWriter* writer = new LineWriter();
    return *writer;
  }

  void queue(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + line.size() + 1 > kQueuedBytesLimit) {
      ++dropped_;
      return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    queued_bytes_ += whole.size();
    lines_.push_back(std::move(whole));
    start_locked();
    ready_.notify_one();
  }

  bool flush(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return lines_.empty() && dropped_ == 0 && !writing_; });
  }

 private:
  LineWriter() = default;

  void start_locked() {
    if (started_) return;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
      std::atexit([] { (void)LineWriter::get().flush(kExitFlushBound); });
    } catch (...) {
      // No thread: the lines stay queued up to the limit; nothing to report to.
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0; });
      std::string batch;
      while (!lines_.empty()) {
        batch += lines_.front();
        lines_.pop_front();
      }
      queued_bytes_ = 0;
      if (dropped_ > 0) {
        batch += "(" + std::to_string(dropped_) + " diagnostic lines dropped: the error stream was full)\n";
        dropped_ = 0;
      }
      writing_ = true;
      lock.unlock();
      write_all(STDERR_FILENO, batch.data(), batch.size());
      lock.lock();
      writing_ = false;
      if (lines_.empty() && dropped_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
};

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticsSink& diag_sink() {
  static DiagnosticsSink sink;
  return sink;
}

}  // namespace

void diag_line(std::string_view line) {
  {
    std::lock_guard lock(sink_mutex());
    if (diag_sink()) {
      diag_sink()(line);
      return;
    }
  }
  LineWriter::get().queue(line);
}

bool flush_diagnostics(std::chrono::steady_clock::duration bound) {
  return LineWriter::get().flush(bound);
}

DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink) {
  std::lock_guard lock(sink_mutex());
  DiagnosticsSink old = std::move(diag_sink());
  diag_sink() = std::move(sink);
  return old;
}

}  // namespace vostrel
