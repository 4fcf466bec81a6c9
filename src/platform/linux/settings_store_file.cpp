#include "platform/linux/settings_store_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/diagnostics.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string errno_text(int err) {
  return std::strerror(err);
}

Status write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

fs::path app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg) : home_dir() / ".local/share";
  return base / fs::path(std::string(identifier));
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {}

void SettingsStore::load() {
  data_ = ordered_json::object();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no file yet: an empty store
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ordered_json parsed = ordered_json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    data_ = std::move(parsed);
    return;
  }
  fs::path aside = file_;
  aside += ".corrupt";
  std::error_code ec;
  fs::rename(file_, aside, ec);
  diag_line("settings store: " + file_.string() + " is not a JSON object; " +
            (ec ? "starting empty (could not move it aside: " + ec.message() + ")"
                : "moved it to " + aside.string() + " and starting empty"));
}

std::optional<json> SettingsStore::get(std::string_view key) const {
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return json(*it);
}

void SettingsStore::set(std::string_view key, json value) {
  data_[std::string(key)] = ordered_json(value);
}

bool SettingsStore::has(std::string_view key) const {
  return data_.contains(std::string(key));
}

bool SettingsStore::remove(std::string_view key) {
  return data_.erase(std::string(key)) > 0;
}

void SettingsStore::clear() {
  data_ = ordered_json::object();
}

Status SettingsStore::save() const {
  std::error_code ec;
  fs::path folder = file_.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  std::string tmp_name = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp_name.data());
  if (fd < 0) return fail("cannot write " + file_.string() + ": " + errno_text(errno));
  std::string text = data_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(tmp_name.c_str(), file_.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(tmp_name.c_str());
    return fail("cannot write " + file_.string() + ": " + written.error());
  }
  // Make the rename itself durable.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

SettingsStores::SettingsStores(fs::path folder) : folder_(std::move(folder)) {}

Result<uint32_t> SettingsStores::load(std::string_view relative_path) {
  fs::path relative = fs::path(std::string(relative_path)).lexically_normal();
  if (relative_path.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." ||
      relative.filename().empty() || relative == ".") {
    return fail("invalid store path: " + std::string(relative_path));
  }
  fs::path file = folder_ / relative;
  if (auto it = ids_.find(file); it != ids_.end()) return it->second;
  auto store = std::make_unique<SettingsStore>(file);
  store->load();
  uint32_t id = next_id_++;
  ids_.emplace(file, id);
  stores_.emplace(id, std::move(store));
  return id;
}

SettingsStore* SettingsStores::find(uint32_t id) {
  auto it = stores_.find(id);
  return it == stores_.end() ? nullptr : it->second.get();
}

}  // namespace vostrel
