/*
 * Formats a platform error's 32-bit code as eight uppercase hex digits in three text forms, and
 * strips trailing ASCII white space from the message on construction.
 */
#include "platform/platform_error.h"

#include <cstdio>

#include "common/debug_text.h"

namespace vostrel {
namespace {

std::string hex_code(uint32_t code) {
  char buf[16];
  // %08X pads to eight digits, so code 5 prints as 0x00000005; the ten characters and their
  // terminator fit in 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.back());
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

PlatformError::PlatformError(uint32_t code_, std::string_view message_)
    : code(code_), message(trim_end(message_)) {}

std::string PlatformError::code_form() const { return "HRESULT(" + hex_code(code) + ")"; }

std::string PlatformError::debug_form() const {
  return "Error { code: " + code_form() + ", message: " + debug_quoted(message) + " }";
}

std::string PlatformError::display_form() const {
  if (message.empty()) return hex_code(code);
  return message + " (" + hex_code(code) + ")";
}

}  // namespace vostrel
