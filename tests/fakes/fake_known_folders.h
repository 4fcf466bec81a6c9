/*
 * A KnownFolders fake whose Videos folder is an optional path the test sets. An empty optional
 * means there is no folder. The mutex lets a test change the path while other threads read it.
 */
#pragma once

// KnownFolders with a Videos folder the test sets (none by default).

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/known_folders.h"

namespace vostrel {

class FakeKnownFolders final : public KnownFolders {
 public:
  FakeKnownFolders() = default;
  explicit FakeKnownFolders(std::optional<std::filesystem::path> videos) : videos_(std::move(videos)) {}

  void set_videos_dir(std::optional<std::filesystem::path> videos) {
    std::lock_guard lock(mutex_);
    videos_ = std::move(videos);
  }

  std::optional<std::filesystem::path> videos_dir() const override {
    std::lock_guard lock(mutex_);
    // The path is returned by value under the lock, so a later set_videos_dir cannot alter it.
    return videos_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> videos_;
};

}  // namespace vostrel
