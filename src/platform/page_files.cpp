/*
 * Chooses the content type a page file is served with by matching the extension of the key's last
 * path segment against a fixed table.
 */
#include "platform/page_files.h"

namespace vostrel {

std::string_view page_content_type(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
      {".json", "application/json"}, {".png", "image/png"},
  };
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const Kind& kind : kinds) {
    // The name must be longer than the extension, so a key ending in "/.css" gets the default
    // type.
    if (name.size() > kind.extension.size() && name.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace vostrel
