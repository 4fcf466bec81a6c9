#pragma once

// Which commands of the shell and its plugins each window's pages may
// invoke. The program's own commands are outside this scheme: every page of
// the application may call them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel {

// The origin of the application's own pages (served from the page-file table).
inline constexpr std::string_view kAppOrigin = "vostrel://localhost";

// Shell and plugin commands are named "plugin:<plugin>|<command>".
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// A set of commands that the shell or one of its plugins publishes.
struct PermissionSet {
  std::string name;
  std::vector<std::string> commands;
};

// Every permission set the shell and its plugins publish.
const std::vector<PermissionSet>& permission_catalogue();

// One grant of a command: to the app's own pages in the listed windows.
struct GrantRecord {
  bool app_pages_only = true;        // no remote origin is ever granted anything
  std::vector<std::string> windows;  // exact window labels, no wildcards
};

// Allow and deny lists of URL patterns; "*" stands for any text.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool allows(std::string_view url) const;
};

bool glob_match(std::string_view pattern, std::string_view text);

class AccessGrants {
 public:
  // The grants of the application: the chosen permission sets for both windows.
  static AccessGrants for_app();

  // Grants every command of the named sets to the windows; sets that the
  // catalogue does not publish are skipped.
  void grant(std::string_view set_name, const std::vector<std::string>& windows);

  // True when a grant record of `command` covers the window label and the
  // page's origin.
  bool allows(std::string_view command, std::string_view window_label, std::string_view origin) const;

  // The scope of the link opener's URLs.
  const UrlScope& opener_scope() const { return opener_scope_; }
  void set_opener_scope(UrlScope scope) { opener_scope_ = std::move(scope); }

  // The commands allowed in the given window.
  std::vector<std::string> allowed_commands(std::string_view window_label) const;

 private:
  std::map<std::string, std::vector<GrantRecord>, std::less<>> allowed_;
  UrlScope opener_scope_;
};

}  // namespace vostrel
