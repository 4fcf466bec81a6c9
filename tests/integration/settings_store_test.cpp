/*
 * Integration tests of the file-backed settings store, each run in a fresh temporary folder. They
 * check that SettingsStores gives one id per normalized path inside its folder and refuses the
 * rest, and that save replaces the file by rename, through symbolic links too, leaving no
 * temporary files. Damaged or too deeply nested files must be moved aside to numbered .corrupt
 * copies, and a value nested too deeply must be refused. Saves requested close together must
 * become one write on the GLib main context, and the data folder must follow XDG_DATA_HOME.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/settings_store_file.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-store-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the folder, so `pattern` then holds the
    // real path; the ASSERT stops the test if it failed.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // Removes the folder and everything the test left in it.
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // Parent folders are created first, and the text is written exactly as given, with no newline
    // added.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path folder_;
};

TEST_F(SettingsStoreTest, OneStoreObjectPerPath) {
  SettingsStores stores(folder_);
  auto first = stores.load("settings.json");
  auto again = stores.load("settings.json");
  // "./sub/../settings.json" normalizes to the same file, so it must give the same id, and a value
  // set through one id must be seen through the other.
  auto same_file = stores.load("./sub/../settings.json");
  auto other = stores.load("other.json");
  ASSERT_TRUE(first && again && same_file && other);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *same_file);
  EXPECT_NE(*first, *other);
  ASSERT_TRUE(stores.find(*first)->set("fps", 60));
  EXPECT_EQ(stores.find(*again)->get("fps"), json(60));
  EXPECT_EQ(stores.find(*other)->get("fps"), std::nullopt);
  // An id never handed out finds nullptr.
  EXPECT_EQ(stores.find(9999), nullptr);
}

TEST_F(SettingsStoreTest, RefusesPathsOutsideItsFolder) {
  SettingsStores stores(folder_);
  // Each must be refused: empty, absolute, climbing out of the folder, or naming the folder
  // itself.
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
  ASSERT_TRUE(store.set("fps", 60));
  ASSERT_TRUE(store.set("savePath", "/home/u/Videos/\"odd\""));
  ASSERT_TRUE(store.save().ok());

  // The old link still reads the original text, which holds only if the save wrote a new inode and
  // renamed it over the path.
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
  // A fresh store reading the file back checks that quotes inside a value survive the round trip.
  EXPECT_EQ(reread.get("savePath"), json("/home/u/Videos/\"odd\""));
}

TEST_F(SettingsStoreTest, SaveCreatesTheFolder) {
  SettingsStore store(folder_ / "a" / "b" / "settings.json");
  store.load();
  ASSERT_TRUE(store.set("k", true));
  ASSERT_TRUE(store.save().ok());
  EXPECT_TRUE(fs::exists(folder_ / "a" / "b" / "settings.json"));
}

TEST_F(SettingsStoreTest, SaveFailureIsReportedAndLeavesTheOldFile) {
  // A folder where the file should be: the rename cannot replace it.
  const fs::path file = folder_ / "settings.json";
  fs::create_directories(file / "inside");
  SettingsStore store(file);
  ASSERT_TRUE(store.set("k", 1));
  Status saved = store.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("cannot write"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  // After the failed save no temporary file stays behind: the only entry left is the folder named
  // settings.json.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename(), "settings.json");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A settings.json kept elsewhere and linked into the data folder, by an
// absolute or a relative link, or through a chain of two links.
struct LinkCase {
  const char* name;
  // The link texts from the data folder's settings.json on, the last one
  // naming the kept file; "" stands for the kept file's absolute path.
  std::vector<std::string> links;
};
// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsLink : public SettingsStoreTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SettingsLink, IsSavedThroughTheLinkAndTheLinkStays) {
  const fs::path data = folder_ / "data", kept = folder_ / "dotfiles" / "vostrel.json";
  write(kept, R"({"fps":"30"})");
  fs::create_directories(data);
  const fs::path file = data / "settings.json";
  fs::path at = file;
  for (const std::string& text : GetParam().links) {
    const fs::path link = text.empty() ? kept : fs::path(text);
    fs::create_symlink(link, at);
    // Each link is made at `at`, then `at` moves to where the link points; relative text resolves
    // against the folder holding the link. For Chain: data/settings.json → data/settings-link.json
    // → dotfiles/vostrel.json.
    at = link.is_absolute() ? link : at.parent_path() / link;
  }

  SettingsStore store(file);
  store.load();
  EXPECT_EQ(store.get("fps"), json("30"));
  ASSERT_TRUE(store.set("fps", "60"));
  ASSERT_TRUE(store.save().ok());
  ASSERT_TRUE(store.set("quality", "Low"));
  // The second save checks that the first one left the link in place.
  ASSERT_TRUE(store.save().ok()) << "a second save goes through the link too";

  // A save that renamed over the link itself would turn it into a regular file and leave the kept
  // file stale; these two checks tell those cases apart.
  EXPECT_TRUE(fs::is_symlink(file)) << "the link became a regular file";
  EXPECT_EQ(json::parse(read(kept)), (json{{"fps", "60"}, {"quality", "Low"}})) << "the kept file is stale";
  EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"vostrel.json"})
      << "a temporary file is left";
  SettingsStore reread(file);
  reread.load();
  EXPECT_EQ(reread.get("quality"), json("Low"));
}

INSTANTIATE_TEST_SUITE_P(
    Links, SettingsLink,
    ::testing::Values(LinkCase{"Absolute", {""}}, LinkCase{"Relative", {"../dotfiles/vostrel.json"}},
                      LinkCase{"Chain", {"settings-link.json", "../dotfiles/vostrel.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, ALinkToAFileNotYetThereIsSavedThroughToo) {
  const fs::path file = folder_ / "settings.json", kept = folder_ / "kept" / "settings.json";
  fs::create_directories(kept.parent_path());
  // The target does not exist yet, so load finds nothing, and the save must still create the
  // target rather than replace the link.
  fs::create_symlink(kept, file);
  SettingsStore store(file);
  store.load();
  ASSERT_TRUE(store.set("fps", "60"));
  ASSERT_TRUE(store.save().ok());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(json::parse(read(kept)), (json{{"fps", "60"}}));
}

TEST_F(SettingsStoreTest, TemporaryFilesOfKilledSavesAreRemovedAfterTheFileIsRead) {
  const fs::path data = folder_ / "data", kept = folder_ / "dotfiles" / "vostrel.json";
  write(data / "settings.json", R"({"fps":"60"})");
  // Left by saves killed before their rename, beside the file and (a save
  // through a link) beside the link's target; the rest are not ours.
  for (const char* name : {".settings.json.a1B2c3", ".settings.json.ZZZZZZ"})
    write(data / name, R"({"fps":"30"})");
  // Names that only look like leftovers, such as a .corrupt suffix, a three-character suffix or
  // another prefix, must all stay.
  const std::vector<std::string> others = {
      ".settings.json.corrupt", ".settings.json.abc",    "other.json",
      "settings.json",          "settings.json.corrupt", "x.settings.json.a1B2c3"};
  for (const std::string& name : others) {
    if (name != "settings.json") write(data / name, "{}");
  }
  SettingsStore store(data / "settings.json");
  store.load();
  EXPECT_EQ(store.get("fps"), json("60")) << "the stored file, not a leftover, is read";
  std::vector<std::string> expected = others;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(data), expected);

  // The same through a link: leftovers beside both the link and its target go.
  write(kept, R"({"fps":"30"})");
  // A leftover beside the target carries the target's name, not the link's.
  write(kept.parent_path() / ".vostrel.json.Qw3rTy", "{");
  write(kept.parent_path() / "notes.txt", "mine");
  fs::remove(data / "settings.json");
  fs::create_symlink(kept, data / "settings.json");
  write(data / ".settings.json.000000", "{");
  SettingsStore linked(data / "settings.json");
  linked.load();
  EXPECT_EQ(linked.get("fps"), json("30"));
  // notes.txt beside the target is kept, and the data folder ends with the same names as before.
  EXPECT_EQ(names_in(kept.parent_path()), (std::vector<std::string>{"notes.txt", "vostrel.json"}));
  EXPECT_EQ(names_in(data), expected);
}

// "{"a":" + depth × "[" + depth × "]" + "}": `depth` + 1 nested containers.
std::string nested(int depth) {
  // For example nested(2) is {"a":[[]]}: three containers.
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(SettingsStoreTest, ADamagedFileIsMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* what;
    std::string text;
  };
  // nested(kMaxSettingsDepth) has kMaxSettingsDepth + 1 containers, one past the bound; the far
  // deeper texts must be moved aside in the same way.
  const Case cases[] = {
      {"not JSON", "{\"fps\": 6"},
      {"an array", "[1,2]"},
      {"a text", "\"fps\""},
      {"binary", std::string("\x01\xff\x00", 3)},
      {"empty", ""},
      {"one level deeper than the bound", nested(kMaxSettingsDepth)},
      {"nested 10,000 deep", nested(10000)},
      {"nested 50,000 deep", nested(50000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder_ / "settings.json";
    // Removes the previous case's copy so each case lands at the plain .corrupt name, not a
    // numbered one.
    fs::remove(folder_ / "settings.json.corrupt");
    write(file, c.text);
    SettingsStore store(file);
    store.load();
    EXPECT_TRUE(store.data().empty());
    EXPECT_FALSE(fs::exists(file));
    // The damaged text is moved aside byte for byte, and a later save writes a fresh file at the
    // old path.
    EXPECT_EQ(read(folder_ / "settings.json.corrupt"), c.text);
    ASSERT_TRUE(store.set("fps", "30"));
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(json::parse(read(file)), (json{{"fps", "30"}}));
  }
}

TEST_F(SettingsStoreTest, NestingUpToTheBoundIsKept) {
  const fs::path file = folder_ / "settings.json";
  // kMaxSettingsDepth − 1 brackets plus the outer object is exactly the bound, so the value is
  // kept and nothing is moved aside.
  write(file, nested(kMaxSettingsDepth - 1));
  SettingsStore store(file);
  store.load();
  ASSERT_TRUE(store.has("a"));
  EXPECT_FALSE(fs::exists(folder_ / "settings.json.corrupt"));
  // Parsing the dump compares structure, not formatting.
  EXPECT_EQ(json::parse(store.get("a")->dump()), json::parse(nested(kMaxSettingsDepth - 1))["a"]);
}

TEST_F(SettingsStoreTest, ASecondDamagedFileKeepsTheFirstCopy) {
  const fs::path file = folder_ / "settings.json";
  const char* texts[] = {"first {", "second [", "third"};
  for (const char* text : texts) {
    write(file, text);
    SettingsStore store(file);
    store.load();
  }
  // The first copy is never overwritten; later damaged files go to .corrupt.2, .corrupt.3 and so
  // on.
  EXPECT_EQ(read(folder_ / "settings.json.corrupt"), "first {");
  EXPECT_EQ(read(folder_ / "settings.json.corrupt.2"), "second [");
  EXPECT_EQ(read(folder_ / "settings.json.corrupt.3"), "third");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsStoreTest, SetRefusesAValueThatNestsTooDeeply) {
  SettingsStore store(folder_ / "settings.json");
  json deep = json::array();
  // Starting from [] (one level), kMaxSettingsDepth − 2 wraps give kMaxSettingsDepth − 1 levels,
  // and the store's top object makes kMaxSettingsDepth; one more wrap exceeds the bound.
  for (int i = 1; i < kMaxSettingsDepth - 1; ++i) deep = json::array({deep});
  ASSERT_TRUE(store.set("ok", deep));  // with the store's object: the bound exactly
  Status refused = store.set("deep", json::array({deep}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nests deeper than"), std::string::npos);
  EXPECT_FALSE(store.has("deep"));
}

// What the control-bar page does right after its load: thirteen keys set.
json page_write_back() {
  return {{"fps", "30"},        {"quality", "High"},       {"resolution", "Native"}, {"selectedMonitor", nullptr},
          {"savePath", "/v"},   {"selectedMic", "Default"}, {"sysAudio", true},     {"selectedSysAudio", "Default"},
          {"micVolume", 100},   {"sysVolume", 100},         {"brushSize", 3},        {"strokeLifetime", 5},
          {"autoFade", true}};
}

TEST_F(SettingsStoreTest, WhatIsWrittenGrowsOnlyByTheKeysSet) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string numbers = "{\"junk\":[";
  for (int i = 0; i < 100000; ++i) numbers += std::to_string(i) + ",";
  // Turns the trailing comma into the closing bracket: [0,1,...,99999].
  numbers.back() = ']';
  numbers += "}";
  const Case cases[] = {
      {"compact", R"({"fps":"60","shortcuts":{"toolbar":"Alt+N","draw":"Alt+P","erase":"Alt+E"}})"},
      {"indented", "{\n    \"fps\": \"60\",\n    \"brushSize\": 7\n}\n"},
      {"values of the wrong type", R"({"shortcuts":{"toolbar":5,"draw":true},"brushSize":"big","fps":[30]})"},
      {"numbers out of range", R"({"brushSize":1e308,"micVolume":-5,"strokeLifetime":0.0000001,"fps":"90"})"},
      {"nested up to the bound", nested(kMaxSettingsDepth - 1)},
      {"a long array", numbers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder_ / "settings.json";
    write(file, c.text);
    SettingsStore store(file);
    store.load();
    ASSERT_FALSE(store.data().empty());
    const json set = page_write_back();
    size_t set_size = 0;
    for (const auto& [key, value] : set.items()) {
      ASSERT_TRUE(store.set(key, value));
      set_size += key.size() + value.dump().size();
    }
    ASSERT_TRUE(store.save().ok());
    const std::string written = read(file);
    // Each member costs its quotes, colon, comma, indent and line end.
    const size_t members = store.data().size();
    // The bound allows the original text, the keys and values set, 8 bytes per top-level member
    // and 4 more, so a save that writes kept values out longer than they were read fails it.
    EXPECT_LE(written.size(), c.text.size() + set_size + 8 * members + 4);
    json expected = json::parse(c.text);
    for (const auto& [key, value] : set.items()) expected[key] = value;
    // The parsed result must equal the original with just the set keys replaced or added.
    EXPECT_EQ(json::parse(written), expected);
  }
}

// Runs the thread's default GLib context until `done` or 10 s have passed.
template <typename Pred>
bool iterate_until(Pred done) {
  const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

TEST_F(SettingsStoreTest, SavesWithinAMomentAreOneWriteOfALargeFile) {
  // 50 MB in one member, as a file grown by hand or by another program.
  const fs::path file = folder_ / "settings.json";
  // 50 << 20 is 52,428,800 bytes of 'x' in a single string member.
  const std::string big = "{\"junk\":\"" + std::string(50 << 20, 'x') + "\"}";
  write(file, big);
  SettingsStores stores(folder_);
  auto id = stores.load("settings.json");
  ASSERT_TRUE(id);
  SettingsStore& store = *stores.find(*id);

  // The page's write-back: thirteen load-set-save sequences side by side.
  int answered = 0;
  const json write_back = page_write_back();
  for (const auto& [key, value] : write_back.items()) {
    // Each round loads by path again, as the page does, and gets back the store behind the same
    // id.
    ASSERT_TRUE(stores.load("settings.json"));
    ASSERT_TRUE(store.set(key, value));
    stores.save_soon(*id, [&](const Status& saved) {
      EXPECT_TRUE(saved.ok());
      ++answered;
    });
  }
  EXPECT_EQ(store.writes(), 0u) << "nothing is written before the moment has passed";
  ASSERT_TRUE(iterate_until([&] { return answered == 13; }));
  // All thirteen callbacks are answered by the single write once the moment has passed.
  EXPECT_EQ(store.writes(), 1u);
  // Thirteen short keys add far less than 400 bytes, so the file cannot have grown by anything
  // else.
  EXPECT_LE(fs::file_size(file), big.size() + 400);

  // A later change is a write of its own.
  ASSERT_TRUE(store.set("fps", "60"));
  stores.save_soon(*id, [&](const Status&) { ++answered; });
  ASSERT_TRUE(iterate_until([&] { return answered == 14; }));
  EXPECT_EQ(store.writes(), 2u);
}

TEST_F(SettingsStoreTest, APendingSaveIsWrittenWhenTheStoresEnd) {
  bool answered = false;
  {
    SettingsStores stores(folder_);
    auto id = stores.load("settings.json");
    ASSERT_TRUE(id);
    ASSERT_TRUE(stores.find(*id)->set("fps", "60"));
    // The store set is destroyed at the closing brace with this save still pending, so the write
    // and its callback must happen in the destructor.
    stores.save_soon(*id, [&](const Status& saved) { answered = saved.ok(); });
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(json::parse(read(folder_ / "settings.json")), (json{{"fps", "60"}}));
}

TEST_F(SettingsStoreTest, DataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The value is copied because a later setenv may invalidate the pointer getenv returned; it is
  // restored at the end so later tests see the environment unchanged.
  const std::string old = saved ? saved : "";
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  EXPECT_EQ(app_data_dir("com.kardomine.vostrel"), folder_ / "com.kardomine.vostrel");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home) {
    // With the relative value ignored, the folder falls back to $HOME/.local/share/<id>.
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
