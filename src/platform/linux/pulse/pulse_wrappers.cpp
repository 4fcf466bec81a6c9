/*
 * Wraps the libpulse threaded main loop and one context in a Connection whose waits all end by a
 * deadline. open() builds the loop and context, registers a state callback, connects without
 * spawning a server, starts the loop thread, then waits under the loop lock until the context is
 * ready. Context state changes reach on_context_state, which calls notify(); notify() bumps a
 * counter under wake_mutex_ and wakes wait(), which drops the loop lock while it sleeps. finish()
 * runs wait() for a pending operation and cancels it when the wait fails.
 */
#include "platform/linux/pulse/pulse_wrappers.h"

namespace vostrel::pulse {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& client_name, Deadline deadline) {
  // Each early return destroys this partly built object; the destructor checks every member, so a
  // null loop or context is fine there.
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return fail("cannot create the PulseAudio main loop");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (!connection->context_) return fail("cannot create the PulseAudio context");
  pa_context_set_state_callback(connection->context_, &Connection::on_context_state, connection.get());
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("cannot connect to the sound server: " + connection->error_text());
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return fail("cannot start the PulseAudio main loop");
  // Tells the destructor to lock and stop the loop thread; before this, no thread runs.
  connection->loop_running_ = true;

  Lock lock(*connection);
  pa_context* context = connection->context_;
  const bool ready =
      connection->wait(deadline, [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
  if (ready) return connection;
  // A context still good here means only the deadline ran out; otherwise the context failed and
  // its errno says why.
  if (connection->context_good()) return fail("the sound server did not answer in time");
  return fail("cannot connect to the sound server: " + connection->error_text());
}

Connection::~Connection() {
  if (context_) {
    // The loop thread may be inside a callback, so the lock is taken; clearing the callback keeps
    // notify() from reaching an object being destroyed.
    if (loop_running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    if (loop_running_) pa_threaded_mainloop_unlock(loop_);
  }
  // Stopped before the unref, so the loop thread no longer touches the context it frees.
  if (loop_running_) pa_threaded_mainloop_stop(loop_);
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void Connection::on_context_state(pa_context*, void* self) {
  static_cast<Connection*>(self)->notify();
}

void Connection::notify() {
  {
    std::lock_guard lock(wake_mutex_);
    ++wake_count_;
  }
  wake_.notify_all();
}

bool Connection::wait(Deadline deadline, const std::function<bool()>& done) {
  for (;;) {
    // Read before done() is checked: a notify between that check and the sleep changes the count,
    // so wait_until returns at once.
    uint64_t seen = 0;
    {
      std::lock_guard lock(wake_mutex_);
      seen = wake_count_;
    }
    if (done()) return true;
    if (!context_good()) return false;
    // Release the loop so its callbacks can run, then sleep until one of
    // them notifies (a notify after `seen` was read is never missed).
    pa_threaded_mainloop_unlock(loop_);
    bool timed_out = false;
    {
      std::unique_lock lock(wake_mutex_);
      timed_out = !wake_.wait_until(lock, deadline, [&] { return wake_count_ != seen; });
    }
    pa_threaded_mainloop_lock(loop_);
    // A callback may have run before the deadline hit, so done() decides the answer.
    if (timed_out) return done();
  }
}

bool Connection::finish(pa_operation* op, Deadline deadline, const std::function<bool()>& done) {
  if (!op) return false;
  const bool finished = wait(deadline, done);
  // Only a running operation is cancelled.
  if (!finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished;
}

}  // namespace vostrel::pulse
