/*
 * Copies a table of Brotli-stored page files, sorts the copy by key, and answers exact-key lookups
 * by binary search. The matched entry is decoded on every call, so nothing decoded is cached.
 * make_embedded_page_files wraps the compiled-in table.
 */
#include "platform/linux/page_table.h"

#include <algorithm>

#include "platform/linux/brotli_decoder.h"

namespace vostrel {

EmbeddedPageFiles::EmbeddedPageFiles(std::span<const StoredPageFile> entries)
    : entries_(entries.begin(), entries.end()) {
  std::sort(entries_.begin(), entries_.end(),
            [](const StoredPageFile& a, const StoredPageFile& b) { return a.key < b.key; });
}

std::optional<std::vector<uint8_t>> EmbeddedPageFiles::lookup(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const StoredPageFile& entry, std::string_view k) { return entry.key < k; });
  // lower_bound gives the first entry whose key is not below `key`, so only an equal key counts as
  // found; a missing key returns nullopt without decoding.
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->stored);
}

std::unique_ptr<PageFiles> make_embedded_page_files() {
  return std::make_unique<EmbeddedPageFiles>(embedded_page_entries());
}

}  // namespace vostrel
