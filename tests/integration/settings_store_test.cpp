#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/linux/settings_store_file.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path folder_;
};

TEST_F(SettingsStoreTest, OneStoreObjectPerPath) {
  SettingsStores stores(folder_);
  auto first = stores.load("settings.json");
  auto again = stores.load("settings.json");
  auto same_file = stores.load("./sub/../settings.json");
  auto other = stores.load("other.json");
  ASSERT_TRUE(first && again && same_file && other);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *same_file);
  EXPECT_NE(*first, *other);
  stores.find(*first)->set("fps", 60);
  EXPECT_EQ(stores.find(*again)->get("fps"), json(60));
  EXPECT_EQ(stores.find(*other)->get("fps"), std::nullopt);
  EXPECT_EQ(stores.find(9999), nullptr);
}

TEST_F(SettingsStoreTest, RefusesPathsOutsideItsFolder) {
  SettingsStores stores(folder_);
  for (const char* path : {"", "/etc/passwd", "../settings.json", "a/../../x.json", ".", "a/.."}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(stores.load(path).ok());
  }
}

TEST_F(SettingsStoreTest, SaveReplacesTheFileAtomically) {
  const fs::path file = folder_ / "app" / "settings.json";
  write(file, R"({"fps":30})");
  // A second link keeps the old file's inode: an in-place rewrite would change it.
  const fs::path old_link = folder_ / "old-link";
  fs::create_hard_link(file, old_link);

  SettingsStore store(file);
  store.load();
  EXPECT_EQ(store.get("fps"), json(30));
  store.set("fps", 60);
  store.set("savePath", "/home/u/Videos/\"odd\"");
  ASSERT_TRUE(store.save().ok());

  EXPECT_EQ(read(old_link), R"({"fps":30})");
  json saved = json::parse(read(file));
  EXPECT_EQ(saved, (json{{"fps", 60}, {"savePath", "/home/u/Videos/\"odd\""}}));
  // Nothing but the file itself is left in the folder.
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json");
    ++count;
  }
  EXPECT_EQ(count, 1u);

  SettingsStore reread(file);
  reread.load();
  EXPECT_EQ(reread.get("savePath"), json("/home/u/Videos/\"odd\""));
}

TEST_F(SettingsStoreTest, SaveCreatesTheFolder) {
  SettingsStore store(folder_ / "a" / "b" / "settings.json");
  store.load();
  store.set("k", true);
  ASSERT_TRUE(store.save().ok());
  EXPECT_TRUE(fs::exists(folder_ / "a" / "b" / "settings.json"));
}

TEST_F(SettingsStoreTest, SaveFailureIsReportedAndLeavesTheOldFile) {
  // A folder where the file should be: the rename cannot replace it.
  const fs::path file = folder_ / "settings.json";
  fs::create_directories(file / "inside");
  SettingsStore store(file);
  store.set("k", 1);
  Status saved = store.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("cannot write"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename(), "settings.json");
}

TEST_F(SettingsStoreTest, ACorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* what;
    const char* text;
  };
  for (const Case& c : {Case{"not JSON", "{\"fps\": 6"}, Case{"an array", "[1,2]"},
                        Case{"binary", "\x01\xff\x00"}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder_ / "settings.json";
    fs::remove(folder_ / "settings.json.corrupt");
    write(file, std::string_view(c.text, std::char_traits<char>::length(c.text)));
    SettingsStore store(file);
    store.load();
    EXPECT_TRUE(store.data().empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(folder_ / "settings.json.corrupt"));
    store.set("fps", 30);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(json::parse(read(file)), (json{{"fps", 30}}));
  }
}

TEST_F(SettingsStoreTest, DataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string old = saved ? saved : "";
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  EXPECT_EQ(app_data_dir("com.kardomine.vostrel"), folder_ / "com.kardomine.vostrel");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ(app_data_dir("id"), fs::path(home) / ".local/share/id");
  }
  if (saved) {
    setenv("XDG_DATA_HOME", old.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace vostrel
