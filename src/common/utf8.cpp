#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace vostrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadRule {
  size_t length;      // bytes in the whole sequence
  uint8_t second_lo;  // allowed range of the second byte
  uint8_t second_hi;
};

// The well-formed sequences of the Unicode standard (table 3-7): the lead
// byte decides the length and the range of the second byte; every later
// byte is 80..BF.
bool lead_rule(uint8_t lead, LeadRule& rule) {
  if (lead >= 0xC2 && lead <= 0xDF)
    rule = {2, 0x80, 0xBF};
  else if (lead == 0xE0)
    rule = {3, 0xA0, 0xBF};
  else if (lead == 0xED)
    rule = {3, 0x80, 0x9F};
  else if (lead >= 0xE1 && lead <= 0xEF)
    rule = {3, 0x80, 0xBF};
  else if (lead == 0xF0)
    rule = {4, 0x90, 0xBF};
  else if (lead >= 0xF1 && lead <= 0xF3)
    rule = {4, 0x80, 0xBF};
  else if (lead == 0xF4)
    rule = {4, 0x80, 0x8F};
  else
    return false;
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    LeadRule rule{};
    if (!lead_rule(lead, rule)) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < rule.length && i + taken < bytes.size()) {
      const auto next = static_cast<uint8_t>(bytes[i + taken]);
      const uint8_t lo = taken == 1 ? rule.second_lo : 0x80;
      const uint8_t hi = taken == 1 ? rule.second_hi : 0xBF;
      if (next < lo || next > hi) break;
      ++taken;
    }
    if (taken == rule.length) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace vostrel
