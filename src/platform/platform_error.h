#pragma once

// A failed platform call: a 32-bit code and a message. On Linux the code is
// the FFmpeg, X or errno code of the failing call, as 32 bits.

#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel {

struct PlatformError {
  PlatformError(uint32_t code, std::string_view message);
  static PlatformError from_signed(int32_t code, std::string_view message) {
    return PlatformError(static_cast<uint32_t>(code), message);
  }

  uint32_t code;
  std::string message;  // trailing white space already removed

  // HRESULT(0xHHHHHHHH)
  std::string code_form() const;
  // Error { code: HRESULT(0xHHHHHHHH), message: "TEXT" }
  std::string debug_form() const;
  // TEXT (0xHHHHHHHH), or 0xHHHHHHHH when the message is empty
  std::string display_form() const;
};

}  // namespace vostrel
