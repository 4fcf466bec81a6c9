#pragma once

// Debug renderings used in diagnostic lines: a quoted, escaped text and an
// optional name as None / Some("...").

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// The text between double quotes with \, " and control characters escaped
// (\n, \r, \t, \0 and \u{XX} for the rest).
std::string debug_quoted(std::string_view text);

// None, or Some("text") with the text escaped as debug_quoted does.
std::string debug_optional(const std::optional<std::string>& name);

}  // namespace vostrel
