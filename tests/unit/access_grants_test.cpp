/*
 * Tests the app's access rules: AccessGrants::for_app() decides each call by its command name,
 * window label and origin together, allowed_commands lists what one window label may run,
 * opener_scope holds the URL patterns for opening links, and glob_match and UrlScope supply the
 * star matching and the allow and deny lists behind that scope. The tests only read the grants, so
 * each one builds its own copy from for_app() and none depends on another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/access_grants.h"

namespace vostrel {
namespace {

// A remote origin, used to show that a command granted to a local window is refused once the
// page's origin is not the app's own.
constexpr const char* kRemote = "https://example.com";

TEST(AccessGrants, ChecksCommandWindowAndOrigin) {
  const AccessGrants grants = AccessGrants::for_app();
  struct Case {
    const char* command;
    const char* window;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      // What the pages use, from either window.
      {"plugin:store|load", "main", "vostrel://localhost", true},
      {"plugin:store|get", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:store|set", "main", "vostrel://localhost", true},
      {"plugin:store|save", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:dialog|open", "main", "vostrel://localhost", true},
      {"plugin:dialog|open", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:event|listen", "main", "vostrel://localhost", true},
      {"plugin:event|unlisten", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:event|emit", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:opener|open_url", "main", "vostrel://localhost", true},
      // The six single window permissions.
      {"plugin:window|hide", "main", "vostrel://localhost", true},
      {"plugin:window|show", "main", "vostrel://localhost", true},
      {"plugin:window|set_focus", "main", "vostrel://localhost", true},
      {"plugin:window|set_always_on_top", "main", "vostrel://localhost", true},
      {"plugin:window|set_position", "drawing-overlay", "vostrel://localhost", true},
      {"plugin:window|set_size", "drawing-overlay", "vostrel://localhost", true},
      // Never granted: shortcuts and window life-cycle, title, resizability, dragging.
      {"plugin:global-shortcut|register", "main", "vostrel://localhost", false},
      {"plugin:global-shortcut|unregister", "main", "vostrel://localhost", false},
      {"plugin:global-shortcut|unregister_all", "drawing-overlay", "vostrel://localhost", false},
      {"plugin:window|close", "main", "vostrel://localhost", false},
      {"plugin:window|destroy", "main", "vostrel://localhost", false},
      {"plugin:window|create", "main", "vostrel://localhost", false},
      {"plugin:window|set_title", "main", "vostrel://localhost", false},
      {"plugin:window|set_resizable", "main", "vostrel://localhost", false},
      {"plugin:window|start_dragging", "main", "vostrel://localhost", false},
      {"plugin:nothing|at_all", "main", "vostrel://localhost", false},
      // Any other window label, or any other origin, gets nothing.
      {"plugin:store|load", "settings", "vostrel://localhost", false},
      {"plugin:store|load", "Main", "vostrel://localhost", false},
      {"plugin:store|load", "", "vostrel://localhost", false},
      {"plugin:store|load", "main", kRemote, false},
      {"plugin:event|emit", "main", "vostrel://localhost:8080", false},
      {"plugin:event|emit", "drawing-overlay", "vostrel://evil", false},
      {"plugin:event|emit", "main", "", false},
      // Names are exact.
      {"plugin:store|LOAD", "main", "vostrel://localhost", false},
      {"plugin:store|load ", "main", "vostrel://localhost", false},
      {"store|load", "main", "vostrel://localhost", false},
  };
  for (const Case& c : cases) {
    // The trace names the command, window and origin, so a failing row can be found without a row
    // number.
    SCOPED_TRACE(std::string(c.command) + " / " + c.window + " / " + c.origin);
    EXPECT_EQ(grants.allows(c.command, c.window, c.origin), c.allowed);
  }
}

TEST(AccessGrants, BothWindowsHoldTheSameCommandsAndNoShortcutOnes) {
  const AccessGrants grants = AccessGrants::for_app();
  auto main = grants.allowed_commands("main");
  // Both windows must get lists that compare equal, so a grant added to one window alone makes
  // this test fail.
  EXPECT_EQ(main, grants.allowed_commands("drawing-overlay"));
  EXPECT_FALSE(main.empty());
  // An unknown label gives an empty list rather than an error.
  EXPECT_TRUE(grants.allowed_commands("other").empty());
  // Every granted command must start with "plugin:" and none may name global-shortcut, so no
  // shortcut command can be granted through either window.
  for (const std::string& command : main) {
    EXPECT_TRUE(command.starts_with("plugin:")) << command;
    EXPECT_EQ(command.find("global-shortcut"), std::string::npos) << command;
  }
}

TEST(AccessGrants, LinkOpenerScopeAllowsMailTelephoneAndWebOnly) {
  const AccessGrants grants = AccessGrants::for_app();
  const UrlScope& scope = grants.opener_scope();
  // The allow list is compared as a whole vector, so its entries and their order are both fixed.
  EXPECT_EQ(scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c :
       {Case{"https://example.com/a?b#c", true}, Case{"http://localhost:1420/", true},
        Case{"mailto:someone@example.com", true}, Case{"tel:+420123456789", true}, Case{"https://", true},
        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
        Case{"vostrel://localhost/index.html", false}, Case{"ftp://example.com", false},
        Case{" https://example.com", false}, Case{"HTTPS://example.com", false}, Case{"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(scope.allows(c.url), c.allowed);
  }
}

TEST(GlobMatch, StarMatchesAnyTextIncludingNone) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern must cover the whole text: "a*c" fails on "abcd" because nothing in it matches the
  // trailing d, and "**" still matches one character.
  for (const Case& c :
       {Case{"*", "", true}, Case{"a*", "a", true}, Case{"a*c", "abbbc", true}, Case{"a*c", "abcd", false},
        Case{"*b*", "abc", true}, Case{"a*b*c", "aXbYbZc", true}, Case{"abc", "abc", true},
        Case{"abc", "abcd", false}, Case{"", "", true}, Case{"", "a", false}, Case{"**", "x", true}}) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
}

TEST(UrlScope, DenyListWinsOverAllowList) {
  UrlScope scope{{"https://*"}, {"https://blocked.example/*"}};
  EXPECT_TRUE(scope.allows("https://fine.example/"));
  EXPECT_FALSE(scope.allows("https://blocked.example/page"));
}

}  // namespace
}  // namespace vostrel
