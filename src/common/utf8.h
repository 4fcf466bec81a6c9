#pragma once

// Text from bytes that should be UTF-8 but need not be (file names).

#include <string>
#include <string_view>

namespace vostrel {

// `bytes` as valid UTF-8: every maximal ill-formed subsequence becomes one
// U+FFFD, as the Unicode standard recommends; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vostrel
