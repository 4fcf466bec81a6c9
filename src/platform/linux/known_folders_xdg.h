#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/known_folders.h"

namespace vostrel {

// The Videos folder as xdg-user-dirs configures it: XDG_VIDEOS_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Videos.
// A folder that does not exist counts as none.
class XdgKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> videos_dir() const override;
};

// The XDG_VIDEOS_DIR value of a user-dirs.dirs text ("$HOME/…" or an
// absolute path), with $HOME expanded; nothing when the key is absent or
// its value is not an absolute path.
std::optional<std::filesystem::path> parse_user_dirs_videos(std::string_view text,
                                                            const std::filesystem::path& home);

}  // namespace vostrel
