#pragma once

// The settings-store plugin: key-value stores kept as JSON files in the
// application's folder inside the per-user data folder
// ($XDG_DATA_HOME/<identifier>/, default ~/.local/share/<identifier>/).
// UI thread only.

#include <cstdint>
#include <filesystem>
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

// One store: a JSON object in memory, written to its file on save.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file);

  // Reads the file. A missing file gives an empty store; a file that is not
  // a JSON object is moved aside to "<name>.corrupt" (one diagnostic line)
  // and the store starts empty, so the next save cannot lose it unseen.
  void load();
  std::optional<json> get(std::string_view key) const;
  void set(std::string_view key, json value);
  bool has(std::string_view key) const;
  bool remove(std::string_view key);
  void clear();
  const ordered_json& data() const { return data_; }
  // Writes the whole store atomically: a temporary file in the same folder,
  // flushed to disk, then renamed over the file. Creates the folder.
  Status save() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  ordered_json data_ = ordered_json::object();
};

// The stores of one shell: one store object per file, by resource id.
class SettingsStores {
 public:
  explicit SettingsStores(std::filesystem::path folder);
  // The id of the store for `relative_path` below the folder, loading it the
  // first time. Refuses absolute paths, empty paths and "..".
  Result<uint32_t> load(std::string_view relative_path);
  SettingsStore* find(uint32_t id);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::map<std::filesystem::path, uint32_t> ids_;
  std::map<uint32_t, std::unique_ptr<SettingsStore>> stores_;
  uint32_t next_id_ = 1;
};

}  // namespace vostrel
