/*
 * Tests the lookup of the user's videos folder in two ways. A table of user-dirs texts goes
 * straight to the parser with a fixed home, so the results do not depend on the environment. The
 * fixture tests run full lookups through XdgKnownFolders, against a temporary HOME and
 * XDG_CONFIG_HOME that SetUp creates and sets. TearDown puts the old environment back and deletes
 * the files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/known_folders_xdg.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<const char*> expected;  // relative to /home/u unless absolute
};

TEST(ParseUserDirsVideos, ReadsTheVideosEntryWithHomeExpanded) {
  const fs::path home = "/home/u";
  // "$HOMEWORK/x" answers none, so $HOME counts only when followed by a slash or the end of the
  // quoted value, and "$HOME//Clips" shows that the doubled slash is collapsed.
  const ParseCase cases[] = {
      {"home relative", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/u/Videos"},
      {"comments and other keys",
       "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n",
       "/home/u/Filme"},
      {"absolute", "XDG_VIDEOS_DIR=\"/srv/videos\"", "/srv/videos"},
      {"home itself", "XDG_VIDEOS_DIR=\"$HOME\"", "/home/u"},
      {"doubled slash stays under home", "XDG_VIDEOS_DIR=\"$HOME//Clips\"", "/home/u/Clips"},
      {"escaped quote and backslash", "XDG_VIDEOS_DIR=\"$HOME/A \\\"b\\\" \\\\c\"", "/home/u/A \"b\" \\c"},
      {"spaces and CRLF", "  XDG_VIDEOS_DIR=\"$HOME/My Videos\"  \r\n", "/home/u/My Videos"},
      {"the last entry wins", "XDG_VIDEOS_DIR=\"$HOME/One\"\nXDG_VIDEOS_DIR=\"$HOME/Two\"\n", "/home/u/Two"},
      {"relative value", "XDG_VIDEOS_DIR=\"Videos\"", std::nullopt},
      {"other variable", "XDG_VIDEOS_DIR=\"$HOMEWORK/x\"", std::nullopt},
      {"unquoted", "XDG_VIDEOS_DIR=$HOME/Videos", std::nullopt},
      {"key missing", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"commented out", "#XDG_VIDEOS_DIR=\"$HOME/Videos\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> found = parse_user_dirs_videos(c.text, home);
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      // Comparing strings rather than paths checks the exact text, so a leftover doubled slash
      // would show up.
      EXPECT_EQ(found->string(), *c.expected);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// A private HOME and XDG_CONFIG_HOME for each test; the old values come back after it.
class XdgKnownFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so afterwards pattern names the created
    // directory; a failure ends the test here.
    std::string pattern = (fs::temp_directory_path() / "vostrel-xdg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    config_ = root_ / "config";
    fs::create_directories(home_);
    fs::create_directories(config_);
    // The old values are saved before setenv overwrites them, and a variable that was unset stays
    // nullopt.
    save("HOME", saved_home_);
    save("XDG_CONFIG_HOME", saved_config_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    // A variable that was unset before the test is unset again rather than set to an empty string.
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static void write(const fs::path& file, const std::string& text) {
    // Parents are created so that files such as home_/.config/user-dirs.dirs can be written; the
    // temporary stream closes at the end of the statement, so the file is complete before any
    // lookup.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path root_, home_, config_;
  std::optional<std::string> saved_home_, saved_config_;
};

TEST_F(XdgKnownFoldersTest, UsesTheConfiguredFolderWhenItExists) {
  fs::create_directories(home_ / "Filme");
  fs::create_directories(home_ / "Videos");
  write(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  // Both folders exist, so the configured one takes precedence over the Videos fallback.
  EXPECT_EQ(XdgKnownFolders().videos_dir(), home_ / "Filme");
}

TEST_F(XdgKnownFoldersTest, AConfiguredFolderThatIsMissingCountsAsNone) {
  fs::create_directories(home_ / "Videos");
  write(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  // home_/Videos exists, yet the answer is none: a configured folder that is missing does not fall
  // back.
  EXPECT_EQ(XdgKnownFolders().videos_dir(), std::nullopt);
}

TEST_F(XdgKnownFoldersTest, AConfiguredPathThatIsAFileCountsAsNone) {
  write(home_ / "Filme", "not a folder");
  write(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(XdgKnownFolders().videos_dir(), std::nullopt);
}

TEST_F(XdgKnownFoldersTest, FallsBackToVideosInHome) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;
  };
  const Case cases[] = {
      {"no user-dirs file", std::nullopt},
      {"no videos entry", std::string("XDG_MUSIC_DIR=\"$HOME/Music\"\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no user-dirs file and no Videos folder; fs::remove on a missing file
    // returns false without throwing.
    fs::remove(config_ / "user-dirs.dirs");
    if (c.user_dirs) write(config_ / "user-dirs.dirs", *c.user_dirs);
    fs::remove_all(home_ / "Videos");
    EXPECT_EQ(XdgKnownFolders().videos_dir(), std::nullopt);
    fs::create_directories(home_ / "Videos");
    EXPECT_EQ(XdgKnownFolders().videos_dir(), home_ / "Videos");
  }
}

TEST_F(XdgKnownFoldersTest, ReadsDotConfigWhenXdgConfigHomeIsUnsetOrRelative) {
  fs::create_directories(home_ / "Clips");
  write(home_ / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Clips\"\n");
  // Elsewhere is never created, so if this file were read the answer would be none; getting Clips
  // shows that ~/.config was read.
  write(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Elsewhere\"\n");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgKnownFolders().videos_dir(), home_ / "Clips");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(XdgKnownFolders().videos_dir(), home_ / "Clips");
}

TEST_F(XdgKnownFoldersTest, AcceptsAnAbsoluteConfiguredFolder) {
  fs::create_directories(root_ / "shared videos");
  // An absolute path that contains a space, quoted, is accepted without $HOME expansion.
  write(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (root_ / "shared videos").string() + "\"\n");
  EXPECT_EQ(XdgKnownFolders().videos_dir(), root_ / "shared videos");
}

}  // namespace
}  // namespace vostrel
