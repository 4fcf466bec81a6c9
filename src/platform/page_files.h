#pragma once

// The page files compiled into the program: a table from a file's path
// ("/index.html") to its bytes, each stored as its own Brotli stream. The
// real table is generated at build time (src/platform/linux/page_table.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vostrel {

struct StoredPageFile {
  std::string_view key;             // "/" + the path below the pages folder
  std::span<const uint8_t> stored;  // the complete Brotli stream
};

class PageFiles {
 public:
  virtual ~PageFiles() = default;
  // Any thread, no lock. The decoded bytes of the entry whose key equals
  // `key` byte for byte; nothing when there is none or its stream does not
  // decode completely. Decodes afresh on every call.
  virtual std::optional<std::vector<uint8_t>> lookup(std::string_view key) const = 0;
  // Every entry, the bytes still compressed.
  virtual std::span<const StoredPageFile> entries() const = 0;
};

// The content type a page file is served with, chosen by its extension.
std::string_view page_content_type(std::string_view key);

}  // namespace vostrel
