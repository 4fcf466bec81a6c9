#pragma once

// The PulseAudio client library wrapped once: a connection (a threaded
// mainloop with one context) whose every wait has a deadline, and the lock
// of its loop. Only this file and audio_host_pulse.cpp include libpulse.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/result.h"

namespace vostrel::pulse {

using Deadline = std::chrono::steady_clock::time_point;

// Every wait on the server ends after this long, so no caller hangs.
inline constexpr std::chrono::seconds SERVER_DEADLINE{2};

inline Deadline deadline_from_now() {
  return std::chrono::steady_clock::now() + SERVER_DEADLINE;
}

class Connection {
 public:
  // Connects (never spawning a server) and waits until the context is ready.
  // Fails with a text when the server refuses or does not answer in time.
  static Result<std::unique_ptr<Connection>> open(const std::string& client_name, Deadline deadline);

  // Disconnects and stops the loop thread. Never call it on the loop thread
  // or with the lock held.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return context_; }
  // The loop's API: time events are made and freed through it, lock held.
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // Holds the loop's lock: no callback of this connection runs meanwhile.
  class Lock {
   public:
    explicit Lock(Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done` holds, the context fails or the
  // deadline passes; answers `done()`. Callbacks that change what `done`
  // looks at must call notify().
  bool wait(Deadline deadline, const std::function<bool()>& done);
  // From a callback on the loop thread: wakes wait().
  void notify();

  // With the lock held: waits for the operation until `done` holds; cancels
  // it (its callback will not run) when the wait fails. Releases `op`.
  bool finish(pa_operation* op, Deadline deadline, const std::function<bool()>& done);

  bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  // The library's text for the context's last error.
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  Connection() = default;
  static void on_context_state(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;

  // Wakes for wait(): bumped by notify() on the loop thread.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  uint64_t wake_count_ = 0;
};

}  // namespace vostrel::pulse
