// Build-time tool: turns the built pages folder into the page-file table.
// Every file becomes one entry keyed "/" + its path below the folder and is
// compressed on its own into one Brotli stream. Fails unless the folder
// holds exactly the expected files.
//
//   vostrel_page_table_gen PAGES_DIST OUTPUT.cpp

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/page_manifest.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::vector<uint8_t> stored;
  size_t original = 0;
};

bool compress(const std::vector<uint8_t>& input, bool font, std::vector<uint8_t>& out) {
  out.resize(BrotliEncoderMaxCompressedSize(input.size()));
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             font ? BROTLI_MODE_FONT : BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vostrel_page_table_gen PAGES_DIST OUTPUT.cpp\n";
    return 2;
  }
  const fs::path dist = argv[1];
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::cerr << "page table: " << dist.string() << " is not a folder; build the pages first\n";
    return 1;
  }
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.key = "/" + fs::relative(it->path(), dist).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "page table: cannot read " << it->path().string() << "\n";
      return 1;
    }
    entry.original = bytes.size();
    if (!compress(bytes, entry.key.ends_with(".woff2"), entry.stored)) {
      std::cerr << "page table: cannot compress " << entry.key << "\n";
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (ec) {
    std::cerr << "page table: cannot walk " << dist.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> keys;
  for (const Entry& entry : entries) keys.push_back(entry.key);
  if (auto status = vostrel::check_page_keys(keys); !status) {
    std::cerr << "page table: " << dist.string() << " does not hold the expected page files:\n"
              << status.error();
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the built pages by vostrel_page_table_gen. Do not edit.\n"
      << "#include \"platform/linux/page_table.h\"\n\nnamespace vostrel {\nnamespace {\n\n";
  size_t original = 0, stored = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << ": " << entries[i].original << " bytes, stored "
        << entries[i].stored.size() << "\n";
    out << "constexpr uint8_t kFile" << i << "[] = {";
    for (size_t b = 0; b < entries[i].stored.size(); ++b) {
      out << (b ? "," : "") << (b % 32 == 0 ? "\n" : "") << static_cast<int>(entries[i].stored[b]);
    }
    out << "};\n\n";
    original += entries[i].original;
    stored += entries[i].stored.size();
  }
  out << "// Sorted by key, byte for byte.\nconstexpr StoredPageFile kEntries[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {std::string_view(" << cpp_string(entries[i].key) << ", " << entries[i].key.size()
        << "), std::span<const uint8_t>(kFile" << i << ")},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "// " << entries.size() << " files, " << original << " bytes stored in " << stored << "\n"
      << "std::span<const StoredPageFile> embedded_page_entries() { return kEntries; }\n\n"
      << "}  // namespace vostrel\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::cerr << "page table: cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cout << "page table: " << entries.size() << " files, " << original << " bytes stored in " << stored
            << "\n";
  return 0;
}
