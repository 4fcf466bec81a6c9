#pragma once

// Reads a command's arguments from the page's JSON object by their keys.
// The first missing or refused argument is kept as the request's error and
// every later read is skipped, so the first bad argument in reading order is
// the one reported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vostrel {

class ArgReader {
 public:
  ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

  // true or false.
  bool flag(const char* key);
  // Any number, narrowed to the nearest 32-bit float; refused when that is
  // not finite.
  float f32(const char* key);
  // Any number.
  double f64(const char* key);
  // An integer 0 … 4294967295 written without fraction or exponent.
  uint32_t u32(const char* key);
  // Missing or null = none; otherwise as u32.
  std::optional<uint32_t> optional_u32(const char* key);
  // A string, exactly as sent.
  std::string text(const char* key);
  // Missing or null = none; otherwise a string.
  std::optional<std::string> optional_text(const char* key);

  bool ok() const { return !error_.has_value(); }
  // "invalid args `key` for command `name`: reason"
  const std::string& error() const { return *error_; }

 private:
  // The value under `key`, or nullptr (after recording the missing-key error
  // unless `optional`).
  const json* find(const char* key, bool optional);
  void refuse(const char* key, const std::string& reason);

  std::string command_;
  const json& args_;
  std::optional<std::string> error_;
};

}  // namespace vostrel
