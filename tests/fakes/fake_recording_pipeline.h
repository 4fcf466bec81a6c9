#pragma once

// A stand-in for run_recording. Each run logs its inputs, then either runs
// until its stop flag is raised, fails at once with a text (raising its stop
// flag first, as a failed set-up does), or throws. Thread-safe; the waits
// block without a time limit (the test runner's timeout ends a hung test).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recording_params.h"

namespace vostrel {

class FakeRecordingPipeline {
 public:
  enum class Mode { until_stopped, fail_at_once, throw_at_once };

  // Applies to the runs that start after the call.
  void set_mode(Mode mode, std::string error = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    error_ = std::move(error);
  }
  // Called on the recording thread again and again while a run waits for
  // its stop flag.
  void set_on_poll(std::function<void(const RecordingInputs&)> on_poll) {
    std::lock_guard lock(mutex_);
    on_poll_ = std::move(on_poll);
  }

  // The function to hand to the commands; it refers to this object.
  RunRecording function() {
    return [this](RecordingInputs inputs) { return run(std::move(inputs)); };
  }

  std::vector<RecordingInputs> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  size_t finished_runs() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Blocks until `count` runs have started; returns the inputs of all runs.
  std::vector<RecordingInputs> wait_for_runs(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inputs_.size() >= count; });
    return inputs_;
  }

 private:
  Status run(RecordingInputs inputs) {
    Mode mode;
    std::string error;
    std::function<void(const RecordingInputs&)> on_poll;
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(inputs);
      mode = mode_;
      error = error_;
      on_poll = on_poll_;
      changed_.notify_all();
    }
    Status result;
    if (mode == Mode::fail_at_once) {
      store_flag(inputs.stop, true);
      result = fail(error);
    } else if (mode == Mode::throw_at_once) {
      finish();
      throw std::runtime_error(error);
    } else {
      while (!load_flag(inputs.stop)) {
        if (on_poll) on_poll(inputs);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    finish();
    return result;
  }

  void finish() {
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::until_stopped;
  std::string error_;
  std::function<void(const RecordingInputs&)> on_poll_;
  std::vector<RecordingInputs> inputs_;
  size_t finished_ = 0;
};

}  // namespace vostrel
