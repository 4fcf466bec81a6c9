#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace vostrel {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPartByOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"Vid\xC3\xA9os \xE2\x82\xAC \xF0\x9D\x84\x9E", "Vid\xC3\xA9os \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // cut short: one replacement
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong lead is never valid
      {"\xED\xA0\x80", r + r + r},          // a surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\xBF", r + r},                  // lone continuation bytes
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_lossy(bytes), expected);
}

}  // namespace
}  // namespace vostrel
