/*
 * Finds the user's Videos folder on Linux. It reads the XDG_VIDEOS_DIR entry from user-dirs.dirs
 * in the config folder and falls back to Videos under the home folder. parse_user_dirs_videos
 * handles the file text with no file access, expanding $HOME from the folder home_dir found.
 * videos_dir answers only with a folder that exists.
 */
#include "platform/linux/known_folders_xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vostrel {
namespace {

// $HOME wins when it is set and not empty, then the password database. Otherwise the path is
// empty, and callers skip everything that depends on home.
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing '\r' is dropped too, so a file with CRLF line ends still parses.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Undoes the shell-style backslash escapes that xdg-user-dirs writes.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

bool is_existing_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable path counts as absent.
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> parse_user_dirs_videos(std::string_view text,
                                                            const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  size_t start = 0;
  // Using <= lets the last line be read even with no final newline. Every matching line overwrites
  // `found`, so the last valid entry wins.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    constexpr std::string_view key = "XDG_VIDEOS_DIR=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view value = trim(line.substr(key.size()));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    std::string path = unescape(value.substr(1, value.size() - 2));
    // "$HOME" must end the value or be followed by '/', so "$HOMEX/v" is not expanded. Such a
    // value, like any relative one, is skipped.
    if (path.rfind("$HOME", 0) == 0 && (path.size() == 5 || path[5] == '/')) {
      if (home.empty()) continue;
      // The rest is relative to $HOME even after a doubled slash; an
      // absolute right side would replace the home folder.
      std::string_view rest = std::string_view(path).substr(5);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // With home "/home/u", "$HOME//Clips" gives "/home/u/Clips" and a bare "$HOME" gives
      // "/home/u".
      found = rest.empty() ? home : home / std::filesystem::path(rest);
    } else if (!path.empty() && path.front() == '/') {
      found = std::filesystem::path(path);
    }
  }
  return found;
}

std::optional<std::filesystem::path> XdgKnownFolders::videos_dir() const {
  const std::filesystem::path home = home_dir();
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored, and ~/.config is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    config = xdg;
  } else if (!home.empty()) {
    config = home / ".config";
  }
  if (!config.empty()) {
    std::ifstream file(config / "user-dirs.dirs");
    if (file) {
      std::stringstream content;
      content << file.rdbuf();
      if (auto videos = parse_user_dirs_videos(content.str(), home)) {
        // A configured folder that is missing counts as none, not as ~/Videos.
        if (is_existing_dir(*videos)) return videos;
        return std::nullopt;
      }
    }
  }
  // Reached when there is no config file or it names no usable folder.
  if (home.empty()) return std::nullopt;
  std::filesystem::path fallback = home / "Videos";
  if (is_existing_dir(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace vostrel
