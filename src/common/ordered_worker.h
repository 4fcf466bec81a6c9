#pragma once

// A worker thread that runs jobs one at a time, strictly in the order they
// were queued. Jobs come in two kinds: bounded jobs (large ones, such as
// video frames) of which at most `capacity` may wait, and small jobs that are
// always taken (they hold data that must not be lost, such as audio). Built
// for one producer thread; the producer never waits longer than it asks to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vostrel {

enum class Admission { queued, full, closed };

template <typename Job>
class OrderedWorker {
 public:
  // Starts the thread; `run` is called on it for every job, in order. An
  // exception from `run` loses that job only.
  OrderedWorker(size_t capacity, std::function<void(Job&)> run)
      : capacity_(capacity), run_(std::move(run)), thread_([this] { loop(); }) {}
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;
  // Runs what is still queued, then ends the thread.
  ~OrderedWorker() { finish(); }

  // Queues a bounded job, waiting up to `wait` for a place while `capacity`
  // bounded jobs are waiting. On `full` or `closed` the job is not queued
  // and stays with the caller untouched.
  Admission push_bounded(Job&& job, std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    room_.wait_for(lock, wait, [this] { return closed_ || bounded_waiting_ < capacity_; });
    if (closed_) return Admission::closed;
    if (bounded_waiting_ >= capacity_) return Admission::full;
    ++bounded_waiting_;
    jobs_.push_back(Entry{std::move(job), true});
    work_.notify_one();
    return Admission::queued;
  }

  // Queues a small job; refused only once the worker has finished.
  Admission push(Job job) {
    std::lock_guard lock(mutex_);
    if (closed_) return Admission::closed;
    jobs_.push_back(Entry{std::move(job), false});
    work_.notify_one();
    return Admission::queued;
  }

  // Waits until every job queued so far has run, then ends the thread.
  // Later pushes answer `closed`. Safe to call more than once.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_one();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Job job;
    bool bounded;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and drained
      {
        Entry entry = std::move(jobs_.front());
        jobs_.pop_front();
        if (entry.bounded) {
          --bounded_waiting_;
          room_.notify_all();
        }
        lock.unlock();
        try {
          run_(entry.job);
        } catch (...) {
          // The job is lost; the ones after it still run.
        }
      }
      lock.lock();
    }
  }

  const size_t capacity_;
  std::function<void(Job&)> run_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Entry> jobs_;
  size_t bounded_waiting_ = 0;
  bool closed_ = false;
  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace vostrel
