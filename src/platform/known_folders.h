#pragma once

// The user's known folders.

#include <filesystem>
#include <optional>

namespace vostrel {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user's Videos folder, or nothing when it is not configured or does
  // not exist. Any thread; reads a small file at most.
  virtual std::optional<std::filesystem::path> videos_dir() const = 0;
};

}  // namespace vostrel
