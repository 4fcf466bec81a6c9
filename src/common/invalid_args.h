#pragma once

// The text a command answers with when it refuses one of its arguments.

#include <string>
#include <string_view>

namespace vostrel {

// "invalid args `key` for command `command`: reason"; without ": reason"
// when `reason` is empty.
inline std::string invalid_args_text(std::string_view command, std::string_view key,
                                     std::string_view reason = {}) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`");
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

}  // namespace vostrel
