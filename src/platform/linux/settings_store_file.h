#pragma once

// The settings-store plugin: key-value stores kept as JSON files in the
// application's folder inside the per-user data folder
// ($XDG_DATA_HOME/<identifier>/, default ~/.local/share/<identifier>/).
// UI thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/result.h"

namespace vostrel {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>.
std::filesystem::path app_data_dir(std::string_view identifier);

// How deep a stored document may nest: the settings nest two levels, and
// copying or printing a value recurses once per level, so a deeper file is
// refused as corrupt.
inline constexpr int kMaxSettingsDepth = 32;

// One store: a JSON object in memory, written to its file on save.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file);

  // Reads the file. A missing file gives an empty store; a file that is not
  // a JSON object, or nests deeper than kMaxSettingsDepth, is moved aside to
  // "<name>.corrupt" ("<name>.corrupt.2", ".3" … when that exists; one
  // diagnostic line) and the store starts empty, so the next save cannot
  // lose it unseen. Then removes the temporary files that saves killed
  // part-way left beside the file (and beside its link target).
  void load();
  std::optional<json> get(std::string_view key) const;
  // Refuses a value that would make the document nest too deeply.
  Status set(std::string_view key, const json& value);
  bool has(std::string_view key) const;
  bool remove(std::string_view key);
  void clear();
  const ordered_json& data() const { return data_; }
  // Writes the whole store atomically: a temporary file in the same folder,
  // flushed to disk, then renamed over the file; for a file that is a
  // symbolic link, beside the link's target and over the target, so the
  // link stays. Creates the folder. Each top-level member is one
  // line with its value compact, so the file is the size of its values.
  Status save();
  const std::filesystem::path& file() const { return file_; }
  // How many times the file has been written.
  uint64_t writes() const { return writes_; }

 private:
  void read_file();
  void remove_leftovers() const;

  std::filesystem::path file_;
  ordered_json data_ = ordered_json::object();
  uint64_t writes_ = 0;
};

// The stores of one shell: one store object per file, by resource id.
// UI thread; save_soon needs the thread's GLib main loop.
class SettingsStores {
 public:
  using SaveDone = std::function<void(const Status& saved)>;
  // Saves asked for within this time of the first one are one write.
  static constexpr unsigned kSaveDelayMs = 100;

  explicit SettingsStores(std::filesystem::path folder);
  // Writes what is still pending.
  ~SettingsStores();
  SettingsStores(const SettingsStores&) = delete;
  SettingsStores& operator=(const SettingsStores&) = delete;

  // The id of the store for `relative_path` below the folder, loading it the
  // first time. Refuses absolute paths, empty paths and "..".
  Result<uint32_t> load(std::string_view relative_path);
  SettingsStore* find(uint32_t id);
  const std::filesystem::path& folder() const { return folder_; }
  // Saves the store `id` kSaveDelayMs after the first of a run of requests,
  // once for the whole run; `done` then hears the outcome of that write.
  void save_soon(uint32_t id, SaveDone done);
  // Writes every pending save now and answers its callers.
  void flush();

 private:
  std::filesystem::path folder_;
  std::map<std::filesystem::path, uint32_t> ids_;
  std::map<uint32_t, std::unique_ptr<SettingsStore>> stores_;
  std::map<uint32_t, std::vector<SaveDone>> pending_;
  unsigned timer_ = 0;
  uint32_t next_id_ = 1;
};

}  // namespace vostrel
