#pragma once

#include <string>
#include <string_view>

namespace vostrel {

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD (one replacement per maximal invalid subsequence start byte).
std::string lossy_utf8(std::string_view bytes);

}  // namespace vostrel
