#pragma once

// The application configuration compiled into the program: identity, the
// windows created at start, where the pages come from, and the icons.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace vostrel {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH" with plain decimal numbers (no pre-release or build
// parts, no leading zeros).
Result<SemVer> parse_semver(std::string_view text);

// An absolute URL split into the parts the program needs.
struct AbsoluteUrl {
  std::string scheme;  // lower case
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // "/" when the text has none
  bool operator==(const AbsoluteUrl&) const = default;
};

// "scheme://host[:port][/path]"; fails for anything else.
Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Build time only: the folder of the built pages, relative to the
  // configuration; every file in it becomes an entry of the page-file table.
  std::string frontend_dist;
  // Development builds only; the shipped program serves the compiled-in pages.
  AbsoluteUrl dev_url;
  std::vector<WindowRecord> windows;  // main, then drawing-overlay
  std::vector<std::string> bundle_icons;
  // No content-security policy is set for any page.
  std::optional<std::string> content_security_policy;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDrawingWindowLabel = "drawing-overlay";

AppConfig make_app_config();
PackageInfo make_package_info(const AppConfig& config);

}  // namespace vostrel
