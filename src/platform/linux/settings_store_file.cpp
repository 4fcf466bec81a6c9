#include "platform/linux/settings_store_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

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

// Whether `value` holds containers nested more than `limit` deep (a scalar
// is 0 deep, [] is 1). Walks with its own stack: the value may be deeper
// than the thread's stack could recurse.
bool nests_deeper_than(const json& value, int limit) {
  std::vector<std::pair<const json*, int>> todo{{&value, value.is_structured() ? 1 : 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    if (!node->is_structured()) continue;
    for (const json& child : *node) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Parses a stored document, refusing one that nests deeper than the bound
// before any of its deep parts are built.
std::optional<ordered_json> parse_document(const std::string& text, std::string& why) {
  bool too_deep = false;
  ordered_json::parser_callback_t limit_depth = [&too_deep](int depth, ordered_json::parse_event_t event,
                                                            ordered_json&) {
    if ((event == ordered_json::parse_event_t::object_start || event == ordered_json::parse_event_t::array_start) &&
        depth >= kMaxSettingsDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  ordered_json parsed = ordered_json::parse(text, limit_depth, false);
  if (too_deep) {
    why = "nests deeper than " + std::to_string(kMaxSettingsDepth) + " levels";
  } else if (parsed.is_discarded()) {
    why = "is not JSON";
  } else if (!parsed.is_object()) {
    why = "is not a JSON object";
  } else {
    return parsed;
  }
  return std::nullopt;
}

// Moves `file` to "<file>.corrupt", or the first of "<file>.corrupt.2",
// ".3" … that does not exist: an earlier copy is never replaced.
Result<fs::path> move_aside(const fs::path& file) {
  for (int number = 1; number < 1000; ++number) {
    fs::path aside = file;
    aside += number == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(number);
    // link() never replaces an existing name, unlike rename().
    if (::link(file.c_str(), aside.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) return fail(errno_text(errno));
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP) return fail(errno_text(errno));
    // A file system without hard links: a free name, then rename.
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    if (::rename(file.c_str(), aside.c_str()) != 0) return fail(errno_text(errno));
    return aside;
  }
  return fail("too many corrupt copies already");
}

// One member of the top-level object a line, each value compact: the file
// stays the size of its values (indenting nested values grows with the
// square of their depth).
std::string document_text(const ordered_json& data) {
  if (data.empty()) return "{}\n";
  std::string text = "{";
  const char* separator = "\n  ";
  for (const auto& [key, value] : data.items()) {
    text += separator;
    text += dump_json(json(key));
    text += ": ";
    text += dump_json(value);
    separator = ",\n  ";
  }
  text += "\n}\n";
  return text;
}

// The file that a save of `file` replaces: `file` itself, or the end of
// the chain of links it is (a link's relative target counts from the
// link's folder). The target need not exist yet.
Result<fs::path> link_target(const fs::path& file) {
  fs::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(errno_text(ELOOP));
}

// The temporary files a save of `file` makes: ".<name>." and six characters.
std::string temp_prefix(const fs::path& file) {
  return "." + file.filename().string() + ".";
}

bool is_temp_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

fs::path app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg) : home_dir() / ".local/share";
  return base / fs::path(std::string(identifier));
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {}

void SettingsStore::load() {
  read_file();
  // After the read: a leftover is never the stored file, and a save made
  // from now on writes a new one.
  remove_leftovers();
}

void SettingsStore::read_file() {
  data_ = ordered_json::object();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no file yet: an empty store
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::string why;
  if (auto parsed = parse_document(text, why)) {
    data_ = std::move(*parsed);
    return;
  }
  auto aside = move_aside(file_);
  diag_line("settings store: " + file_.string() + " " + why + "; " +
            (aside ? "moved it to " + aside->string() + " and starting empty"
                   : "starting empty (could not move it aside: " + aside.error() + ")"));
}

std::optional<json> SettingsStore::get(std::string_view key) const {
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return json(*it);
}

Status SettingsStore::set(std::string_view key, const json& value) {
  if (nests_deeper_than(value, kMaxSettingsDepth - 1)) {
    return fail("the value of " + std::string(key) + " nests deeper than " + std::to_string(kMaxSettingsDepth) +
                " levels");
  }
  data_[std::string(key)] = ordered_json(value);
  return {};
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

Status SettingsStore::save() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return fail("cannot create " + file_.parent_path().string() + ": " + ec.message());
  // A settings file that is a link (kept with the user's other files) is
  // written where it points: the link stays a link.
  auto target = link_target(file_);
  if (!target) return fail("cannot write " + file_.string() + ": " + target.error());
  const fs::path folder = target->parent_path();
  std::string tmp_name = (folder / temp_prefix(*target)).string() + "XXXXXX";
  int fd = ::mkstemp(tmp_name.data());
  if (fd < 0) return fail("cannot write " + file_.string() + ": " + errno_text(errno));
  const std::string text = document_text(data_);
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(tmp_name.c_str(), target->c_str()) != 0) written = fail(errno_text(errno));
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
  ++writes_;
  return {};
}

void SettingsStore::remove_leftovers() const {
  std::vector<fs::path> files{file_};
  if (auto target = link_target(file_); target && *target != file_) files.push_back(*target);
  for (const fs::path& file : files) {
    const std::string prefix = temp_prefix(file);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!is_temp_name(name, prefix) || entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
      ::unlink(entry.path().c_str());
    }
  }
}

SettingsStores::SettingsStores(fs::path folder) : folder_(std::move(folder)) {}

SettingsStores::~SettingsStores() {
  flush();
  if (timer_) g_source_remove(timer_);  // a save asked for by a caller answered above
}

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

void SettingsStores::save_soon(uint32_t id, SaveDone done) {
  pending_[id].push_back(std::move(done));
  if (timer_) return;
  timer_ = g_timeout_add(
      kSaveDelayMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SettingsStores*>(data);
        self->timer_ = 0;
        self->flush();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SettingsStores::flush() {
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, callers] : pending) {
    SettingsStore* store = find(id);
    const Status saved = store ? store->save() : fail("no store with the id " + std::to_string(id));
    for (SaveDone& done : callers) {
      if (done) done(saved);
    }
  }
}

}  // namespace vostrel
