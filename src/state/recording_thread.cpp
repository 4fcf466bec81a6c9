/*
 * Runs a body on its own thread and keeps a handle that can tell, without blocking, whether the
 * body is done. start() wraps the body so that nothing it throws escapes, and the wrapper raises a
 * shared atomic flag as its last step. finished() reads that flag. join() waits for the thread.
 * The destructor and move assignment both join before the handle lets go of a running thread.
 */
#include "state/recording_thread.h"

#include <exception>
#include <string>
#include <system_error>

namespace vostrel {

std::string thread_start_error(const std::exception& error) {
  // A std::system_error gives the message of its error code; any other exception gives its what()
  // text.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

Result<RecordingThread> RecordingThread::start(std::function<void()> body, const SpawnThread& spawn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> wrapped = [finished, body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      // The body reports its own failures; nothing may end the process here.
    }
    // The release store pairs with the acquire load in finished(), so a caller that sees true also
    // sees everything the body wrote.
    finished->store(true, std::memory_order_release);
  };
  // With no spawn function, start_thread reports the refusal as a Result instead of throwing.
  if (!spawn) {
    Result<std::thread> thread = start_thread(std::move(wrapped));
    if (!thread) return fail(thread.take_error());
    return RecordingThread(std::move(*thread), std::move(finished));
  }
  try {
    return RecordingThread(spawn(std::move(wrapped)), std::move(finished));
  } catch (const std::exception& error) {
    return fail(thread_start_error(error));
  }
}

RecordingThread& RecordingThread::operator=(RecordingThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread ends the process, so the current thread is waited for
    // first.
    join();
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

RecordingThread::~RecordingThread() {
  join();
}

bool RecordingThread::finished() const {
  // A moved-from handle has a null flag and counts as finished.
  return !finished_ || finished_->load(std::memory_order_acquire);
}

void RecordingThread::join() {
  if (!thread_.joinable()) return;
  // A thread joining itself would throw resource_deadlock_would_occur. Detaching lets the thread
  // run to its end while the handle is dropped.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  try {
    thread_.join();
  } catch (const std::system_error&) {
    // Only possible for a thread that is no longer joinable; nothing to wait for.
  }
}

}  // namespace vostrel
