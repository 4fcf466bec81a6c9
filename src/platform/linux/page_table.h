#pragma once

// The page-file table compiled into the program and its lookup.

#include <memory>
#include <span>
#include <vector>

#include "platform/page_files.h"

namespace vostrel {

// The table generated from pages/dist at build time, sorted by key.
std::span<const StoredPageFile> embedded_page_entries();

// Exact-match lookup over a table of Brotli-stored files; each lookup
// decodes its entry afresh. The entries' bytes must outlive the object.
class EmbeddedPageFiles final : public PageFiles {
 public:
  explicit EmbeddedPageFiles(std::span<const StoredPageFile> entries);
  std::optional<std::vector<uint8_t>> lookup(std::string_view key) const override;
  std::span<const StoredPageFile> entries() const override { return entries_; }

 private:
  std::vector<StoredPageFile> entries_;  // sorted by key
};

// The compiled-in table.
std::unique_ptr<PageFiles> make_embedded_page_files();

}  // namespace vostrel
