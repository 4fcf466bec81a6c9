#pragma once

// The handle of one recording thread: the std::thread and a "finished" flag
// that the thread raises as its very last act. The busy check reads the flag;
// a finished thread is joined (which returns at once) before its handle is
// dropped, since destroying a joinable std::thread ends the process.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <exception>
#include <thread>
#include <utility>

#include "platform/result.h"

namespace vostrel {

// Starts a thread running `body`. Throws std::system_error when the system
// refuses a new thread (as the std::thread constructor does). Tests replace
// it to simulate that refusal.
using SpawnThread = std::function<std::thread(std::function<void()> body)>;

// The system's text for a thread that could not be started: the error
// code's message of a std::system_error, else what().
std::string thread_start_error(const std::exception& error);

// Starts `body` on a new thread. Fails with the system's text when no
// thread can be started. What the body throws is the caller's to catch
// inside it.
template <typename Body>
Result<std::thread> start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::exception& error) {
    return fail(thread_start_error(error));
  }
}

class RecordingThread {
 public:
  // Runs `body` on a new thread. Nothing that `body` throws leaves the
  // thread. Fails with the system's text when no thread can be started.
  // An empty `spawn` uses std::thread.
  static Result<RecordingThread> start(std::function<void()> body, const SpawnThread& spawn = {});

  RecordingThread(RecordingThread&&) noexcept = default;
  RecordingThread& operator=(RecordingThread&& other) noexcept;
  RecordingThread(const RecordingThread&) = delete;
  RecordingThread& operator=(const RecordingThread&) = delete;
  // Waits for the thread when it still runs.
  ~RecordingThread();

  // True once the body has returned (or thrown). Any thread; never blocks.
  bool finished() const;
  // Waits for the thread to end; returns at once when it has finished or
  // was joined before. Must not be called from the thread itself.
  void join();

 private:
  RecordingThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
      : thread_(std::move(thread)), finished_(std::move(finished)) {}

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace vostrel
