/*
 * Tests the embedded page table against the built pages directory: every file there must be found
 * under "/" plus its relative path and decode to the same bytes. Only exact keys match, and
 * damaged Brotli streams give no file. Decoding fails once the output would pass the given size
 * limit. `compress` makes valid streams for the damage cases, and `read_file` reads the expected
 * bytes.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/linux/brotli_decoder.h"
#include "platform/linux/page_table.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> compress(std::string_view text) {
  // The 16 spare bytes go past the encoder's own bound; `size` goes in as the capacity and comes
  // back as the number of bytes written.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(PageTable, EveryKeyDecodesToItsBuiltFileByteForByte) {
  const fs::path dist = VOSTREL_PAGES_DIST;
  EmbeddedPageFiles files(embedded_page_entries());
  ASSERT_EQ(files.entries().size(), 16u);
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // `generic_string` keeps '/' as the separator, so a file at dist/a/b.css becomes the key
    // "/a/b.css".
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(key);
    auto decoded = files.lookup(key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, read_file(entry.path()));
    ++checked;
  }
  // Every file was found and the counts match, so the table holds no key without a built file
  // behind it.
  EXPECT_EQ(checked, files.entries().size());
  EXPECT_TRUE(files.lookup("/index.html").has_value());
  EXPECT_TRUE(files.lookup("/drawing.html").has_value());
}

TEST(PageTable, OnlyExactKeysAreFound) {
  EmbeddedPageFiles files(embedded_page_entries());
  // Each variant differs from a real key by case, a slash, a dot segment, a space or a missing
  // character, or names a folder rather than a file.
  for (const char* key : {"index.html", "/INDEX.html", "/index.html/", "", "/", "//index.html", "/index.htm",
                          "/index.html ", "/./index.html", "/assets", "/assets/"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(files.lookup(key).has_value());
  }
}

TEST(PageTable, DamagedStreamsGiveNoFile) {
  const std::string page = "<!doctype html><p>" + std::string(5000, 'x') + "</p>";
  const std::vector<uint8_t> good = compress(page);
  // More than eight bytes keeps each cut below non-empty and different from the whole stream.
  ASSERT_GT(good.size(), 8u);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<uint8_t> cut_in_half(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> trailing = good;
  // One zero byte after a complete stream must also fail, so a stream has to end exactly at the
  // end of its input.
  trailing.push_back(0);
  std::vector<uint8_t> junk = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
  std::vector<uint8_t> empty;
  const StoredPageFile entries[] = {
      {"/good.html", good},         {"/truncated.html", truncated}, {"/half.html", cut_in_half},
      {"/trailing.html", trailing}, {"/junk.html", junk},           {"/empty.html", empty},
  };
  EmbeddedPageFiles files(entries);
  auto decoded = files.lookup("/good.html");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), page);
  for (const char* key : {"/truncated.html", "/half.html", "/trailing.html", "/junk.html", "/empty.html"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(files.lookup(key).has_value());
  }
}

TEST(PageTable, DecodingStopsAtTheSizeLimit) {
  const std::vector<uint8_t> stream = compress(std::string(100000, 'a'));
  // The output is exactly 100000 bytes, so the limit is inclusive and one byte less fails.
  EXPECT_TRUE(brotli_decode(stream, 100000).has_value());
  EXPECT_FALSE(brotli_decode(stream, 99999).has_value());
}

}  // namespace
}  // namespace vostrel
