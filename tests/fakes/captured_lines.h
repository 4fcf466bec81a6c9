#pragma once

// Collects the diagnostic lines written while it lives, from any thread.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/diagnostics.h"

namespace vostrel::testing {

class CapturedLines {
 public:
  // `stamp` is called for every line (on the writing thread) and its value
  // kept beside the line, e.g. how many sleeps a fake clock has seen.
  explicit CapturedLines(std::function<size_t()> stamp = {}) : stamp_(std::move(stamp)) {
    previous_ = set_diagnostics_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      stamps_.push_back(stamp_ ? stamp_() : 0);
    });
  }
  ~CapturedLines() { set_diagnostics_sink(std::move(previous_)); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Every line, each ended by a newline: for failure messages.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }
  std::vector<size_t> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }

 private:
  std::function<size_t()> stamp_;
  DiagnosticsSink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<size_t> stamps_;
};

}  // namespace vostrel::testing
