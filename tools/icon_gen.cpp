// Build-time tool: decodes the first (32 × 32) image of an .ico file into
// 8-bit RGBA and writes it as the C++ definition of default_window_icon().
//
//   vostrel_icon_gen ICON.ico OUTPUT.cpp

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t le16(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (d[at + 1] << 8);
}
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// The first directory entry must be a 32 × 32, 32-bit image stored as a DIB
// (BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask).
bool decode_first_image(const std::vector<uint8_t>& d, std::vector<uint8_t>& rgba, std::string& error) {
  constexpr uint32_t size = 32;
  if (d.size() < 22 || le16(d, 0) != 0 || le16(d, 2) != 1 || le16(d, 4) == 0) {
    error = "not an icon file";
    return false;
  }
  uint32_t width = d[6] ? d[6] : 256, height = d[7] ? d[7] : 256;
  uint32_t bytes = le32(d, 14), offset = le32(d, 18);
  if (width != size || height != size) {
    error = "the first image is not 32 x 32";
    return false;
  }
  if (offset > d.size() || bytes > d.size() - offset || bytes < 40) {
    error = "the first image lies outside the file";
    return false;
  }
  if (d[offset] == 0x89) {
    error = "the first image is stored as PNG; store it as a 32-bit bitmap";
    return false;
  }
  uint32_t header = le32(d, offset);
  uint32_t bpp = le16(d, offset + 14), compression = le32(d, offset + 16);
  if (le32(d, offset + 4) != size || le32(d, offset + 8) != 2 * size || bpp != 32 || compression != 0) {
    error = "the first image is not an uncompressed 32-bit bitmap";
    return false;
  }
  size_t pixels = offset + header;
  size_t mask = pixels + size * size * 4;
  size_t mask_stride = ((size + 31) / 32) * 4;
  if (mask + mask_stride * size > offset + bytes) {
    error = "the first image is truncated";
    return false;
  }
  bool any_alpha = false;
  for (size_t i = 0; i < size * size; ++i) any_alpha |= d[pixels + i * 4 + 3] != 0;
  rgba.assign(size * size * 4, 0);
  for (uint32_t row = 0; row < size; ++row) {
    uint32_t src_row = size - 1 - row;  // bottom-up
    for (uint32_t col = 0; col < size; ++col) {
      const uint8_t* px = &d[pixels + (src_row * size + col) * 4];
      uint8_t* out = &rgba[(row * size + col) * 4];
      out[0] = px[2];
      out[1] = px[1];
      out[2] = px[0];
      if (any_alpha) {
        out[3] = px[3];
      } else {
        bool transparent = (d[mask + src_row * mask_stride + col / 8] >> (7 - col % 8)) & 1;
        out[3] = transparent ? 0 : 255;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vostrel_icon_gen ICON.ico OUTPUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> rgba;
  std::string error;
  if (!in.good() && !in.eof()) error = "cannot read the file";
  if (data.empty() || !decode_first_image(data, rgba, error)) {
    std::cerr << argv[1] << ": " << (error.empty() ? "cannot read the file" : error) << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from " << argv[1] << " by vostrel_icon_gen. Do not edit.\n"
      << "#include \"config/default_icon.h\"\n\nnamespace vostrel {\nnamespace {\n"
      << "constexpr uint8_t kIconRgba[" << rgba.size() << "] = {";
  for (size_t i = 0; i < rgba.size(); ++i) out << (i % 24 ? "," : ",\n") << static_cast<int>(rgba[i]);
  out << "};\n}  // namespace\n\nRgbaImage default_window_icon() {\n"
      << "  return RgbaImage{32, 32, std::vector<uint8_t>(kIconRgba, kIconRgba + sizeof kIconRgba)};\n"
      << "}\n\n}  // namespace vostrel\n";
  std::string text = out.str();
  text.replace(text.find("{,\n"), 3, "{\n");
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::cerr << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
