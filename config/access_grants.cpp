/*
 * Publishes a fixed catalogue of permission sets and keeps, per command name, the grant records
 * that let an app page in listed windows call it. for_app grants a chosen list of sets to the
 * drawing and main windows and sets the link opener's URL scope, while allows and allowed_commands
 * only see what grant added before them. Grant records always restrict to the app's own origin and
 * match window labels exactly. glob_match serves the URL scope's allow and deny patterns.
 */
#include "config/access_grants.h"

#include <algorithm>

#include "config/app_config.h"

namespace vostrel {
namespace {

// Example: plugin "window" and name "hide" give "plugin:window|hide".
std::vector<std::string> with_prefix(std::string_view plugin, std::initializer_list<std::string_view> names) {
  std::vector<std::string> commands;
  for (std::string_view name : names) {
    commands.push_back(std::string(kPluginCommandPrefix) + std::string(plugin) + "|" + std::string(name));
  }
  return commands;
}

}  // namespace

const std::vector<PermissionSet>& permission_catalogue() {
  // Built once on the first call and returned by reference for the rest of the program;
  // "global-shortcut:default" has no commands, so granting it adds nothing.
  static const std::vector<PermissionSet> catalogue = {
      // The shell's core features: read-only queries and the event bridge.
      {"core:default",
       [] {
         auto commands = with_prefix("event", {"listen", "unlisten", "emit", "emit_to"});
         for (auto& c : with_prefix("app", {"name", "version", "identifier"})) commands.push_back(c);
         for (auto& c : with_prefix("window", {"label", "is_visible", "scale_factor", "current_monitor"})) {
           commands.push_back(c);
         }
         return commands;
       }()},
      {"core:window:allow-hide", with_prefix("window", {"hide"})},
      {"core:window:allow-show", with_prefix("window", {"show"})},
      {"core:window:allow-set-focus", with_prefix("window", {"set_focus"})},
      {"core:window:allow-set-always-on-top", with_prefix("window", {"set_always_on_top"})},
      {"core:window:allow-set-position", with_prefix("window", {"set_position"})},
      {"core:window:allow-set-size", with_prefix("window", {"set_size"})},
      // Published by the shell but granted to no page.
      {"core:window:allow-close", with_prefix("window", {"close"})},
      {"core:window:allow-destroy", with_prefix("window", {"destroy"})},
      {"core:window:allow-create", with_prefix("window", {"create"})},
      {"core:window:allow-set-title", with_prefix("window", {"set_title"})},
      {"core:window:allow-set-resizable", with_prefix("window", {"set_resizable"})},
      {"core:window:allow-start-dragging", with_prefix("window", {"start_dragging"})},
      {"dialog:default", with_prefix("dialog", {"open", "save", "message"})},
      {"opener:default", with_prefix("opener", {"open_url", "reveal_item_in_dir"})},
      {"store:default", with_prefix("store", {"load", "get", "set", "has", "delete", "clear", "reset", "keys",
                                              "values", "entries", "length", "reload", "save"})},
      {"global-shortcut:default", {}},
      {"global-shortcut:allow-register", with_prefix("global-shortcut", {"register", "register_all"})},
      {"global-shortcut:allow-unregister", with_prefix("global-shortcut", {"unregister", "unregister_all"})},
      {"global-shortcut:allow-is-registered", with_prefix("global-shortcut", {"is_registered"})},
  };
  return catalogue;
}

// Only "*" is special, matching any run of characters including none; every other character must
// match exactly, case included. Example: "a*c" against "abc" sets the star at "b", fails "c"
// against "b", backtracks one character and then matches "c".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool UrlScope::allows(std::string_view url) const {
  auto matches = [url](const std::string& pattern) { return glob_match(pattern, url); };
  // Deny wins over allow, and an empty allow list denies every URL.
  if (std::any_of(deny.begin(), deny.end(), matches)) return false;
  return std::any_of(allow.begin(), allow.end(), matches);
}

AccessGrants AccessGrants::for_app() {
  const std::vector<std::string> windows = {std::string(kDrawingWindowLabel), std::string(kMainWindowLabel)};
  AccessGrants grants;
  for (std::string_view set :
       {"core:default", "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
        "core:window:allow-set-always-on-top", "core:window:allow-set-position", "core:window:allow-set-size",
        "dialog:default", "opener:default", "store:default", "global-shortcut:default"}) {
    // Each set goes to both windows.
    grants.grant(set, windows);
  }
  grants.set_opener_scope(UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  return grants;
}

// A set name missing from the catalogue adds nothing; granting a set twice appends duplicate
// records, which allows treats like one.
void AccessGrants::grant(std::string_view set_name, const std::vector<std::string>& windows) {
  for (const PermissionSet& set : permission_catalogue()) {
    if (set.name != set_name) continue;
    for (const std::string& command : set.commands) allowed_[command].push_back(GrantRecord{true, windows});
  }
}

bool AccessGrants::allows(std::string_view command, std::string_view window_label,
                          std::string_view origin) const {
  // The std::less<> comparator lets a string_view key be looked up without building a std::string.
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const GrantRecord& record) {
    // Example: "plugin:window|hide" is allowed in the main window for kAppOrigin but refused from
    // any other origin.
    if (record.app_pages_only && origin != kAppOrigin) return false;
    return std::find(record.windows.begin(), record.windows.end(), window_label) != record.windows.end();
  });
}

// Asks allows with the app's origin for every granted command, so the list comes out in the map's
// sorted order.
std::vector<std::string> AccessGrants::allowed_commands(std::string_view window_label) const {
  std::vector<std::string> commands;
  for (const auto& [command, records] : allowed_) {
    if (allows(command, window_label, kAppOrigin)) commands.push_back(command);
  }
  return commands;
}

}  // namespace vostrel
