/*
 * Builds the application's fixed configuration, its identity, its two window records, its
 * development address, its page directory and its icons, and derives package info from it. It also
 * provides strict parsers for a three-part version and for an absolute URL with scheme, host,
 * optional port and path. make_package_info parses the configured version, so that version string
 * must stay a valid x.y.z.
 */
#include "config/app_config.h"

#include <charconv>
#include <limits>

namespace vostrel {
namespace {

// Accepts plain decimal digits only: empty text, a leading zero as in "01", a sign and values
// beyond uint64 are refused, while "0" alone passes.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// ASCII-only lowering, independent of the locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A scheme starts with a letter and continues with letters, digits, "+", "-" or ".".
bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A 600 by 60 bar, centred and kept on top, that starts hidden, transparent and undecorated, with
// no taskbar entry.
WindowRecord main_window_record(const std::string& product_name) {
  WindowRecord record;
  record.label = std::string(kMainWindowLabel);
  record.url = "index.html";
  record.title = product_name;
  record.width = 600.0;
  record.height = 60.0;
  record.center = true;
  record.always_on_top = true;
  record.visible = false;
  record.focus = false;
  record.transparent = true;
  record.decorations = false;
  record.shadow = false;
  record.resizable = false;
  record.skip_taskbar = true;
  return record;
}

// A 1920 by 1080 transparent overlay that starts hidden and is not centred.
WindowRecord drawing_window_record() {
  WindowRecord record;
  record.label = std::string(kDrawingWindowLabel);
  record.url = "drawing.html";
  record.title = "Drawing Overlay";
  record.width = 1920.0;
  record.height = 1080.0;
  record.center = false;
  record.always_on_top = false;
  record.visible = false;
  record.focus = false;
  record.transparent = true;
  record.decorations = false;
  record.shadow = false;
  record.resizable = false;
  record.skip_taskbar = true;
  record.reveal_when_painted = true;
  return record;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    // The third part takes the rest of the text, so no suffix after the patch number is allowed.
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), *parts[i])) {
      return fail("invalid version: " + std::string(text));
    }
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return version;
}

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  const std::string original(text);
  size_t colon = text.find("://");
  // A position of 0 means an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return fail("not an absolute URL: " + original);
  AbsoluteUrl url;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return fail("not an absolute URL: " + original);
    url.scheme.push_back(lower(text[i]));
  }
  text.remove_prefix(colon + 3);
  size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  // Without a slash after the authority the path is "/".
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    uint64_t port = 0;
    if (!parse_number(authority.substr(port_colon + 1), port)) {
      return fail("invalid port in URL: " + original);
    }
    // Ports above 65535 are refused, and 0 is accepted.
    if (port > std::numeric_limits<uint16_t>::max()) return fail("invalid port in URL: " + original);
    url.port = static_cast<uint16_t>(port);
    authority = authority.substr(0, port_colon);
  }
  if (authority.empty()) return fail("URL without a host: " + original);
  url.host = std::string(authority);
  return url;
}

AppConfig make_app_config() {
  AppConfig config;
  // Identity.
  config.product_name = "Vostrel";
  // make_package_info parses this string as x.y.z.
  config.version = "0.1.0";
  config.identifier = "com.kardomine.vostrel";
  // The two windows, in creation order.
  config.windows.push_back(main_window_record(config.product_name));
  config.windows.push_back(drawing_window_record());
  // Page sources and icons. The address is a constant that always parses.
  config.dev_url = parse_absolute_url("http://localhost:1420").value();
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  return config;
}

PackageInfo make_package_info(const AppConfig& config) {
  PackageInfo info;
  info.name = config.product_name;
  // Relies on the version set in make_app_config being a valid x.y.z.
  info.version = parse_semver(config.version).value();
  info.authors = "you";
  info.description = "A screen recorder with an on-screen drawing layer";
  info.package_name = "vostrel";
  return info;
}

}  // namespace vostrel
