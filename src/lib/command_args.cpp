/*
 * Implements ArgReader's typed reads. Each read looks its key up through find, checks the JSON
 * type, narrows or range-checks the number, and on failure records an error through refuse and
 * returns zero or an empty value. Once an error is held, find answers nullptr for every later key,
 * so later reads neither inspect their values nor replace the message. Each error text names the
 * value found and the type expected.
 */
#include "lib/command_args.h"

#include <cmath>
#include <limits>

#include "common/invalid_args.h"

namespace vostrel {
namespace {

// What the reader found, as its errors name it.
std::string found(const json& value) {
  // Integers and floats are told apart by how the JSON was written: 30 is an integer, 30.0 a
  // float.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump_json(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump_json(value) + "`";
    case json::value_t::string:
      return "string " + dump_json(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::string invalid_type(const json& value, const char* expected) {
  return "invalid type: " + found(value) + ", expected " + expected;
}

std::string invalid_value(const json& value, const char* expected) {
  return "invalid value: " + found(value) + ", expected " + expected;
}

// The nearest 32-bit float, or nothing when that is infinite. Values beyond
// the float range are handled here because converting them is undefined.
std::optional<float> nearest_finite_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two: from here on the
  // nearest float is infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::isnan(value) || std::fabs(value) >= kOverflow) return std::nullopt;
  // Values above FLT_MAX but below the halfway point round to FLT_MAX under round-to-nearest, so
  // clamping gives the same float without the undefined conversion.
  if (std::fabs(value) > kMax) return static_cast<float>(std::copysign(kMax, value));
  return static_cast<float>(value);
}

}  // namespace

const json* ArgReader::find(const char* key, bool optional) {
  if (error_) return nullptr;
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  // A key also counts as missing when the arguments are not an object at all, e.g. null or an
  // array.
  if (!optional) refuse(key, "command " + command_ + " missing required key " + key);
  return nullptr;
}

void ArgReader::refuse(const char* key, const std::string& reason) {
  if (error_) return;
  error_ = invalid_args_text(command_, key, reason);
}

bool ArgReader::flag(const char* key) {
  const json* value = find(key, false);
  if (!value) return false;
  if (!value->is_boolean()) {
    refuse(key, invalid_type(*value, "a boolean"));
    return false;
  }
  return value->get<bool>();
}

float ArgReader::f32(const char* key) {
  const json* value = find(key, false);
  if (!value) return 0.0f;
  if (!value->is_number()) {
    refuse(key, invalid_type(*value, "f32"));
    return 0.0f;
  }
  auto narrowed = nearest_finite_float(value->get<double>());
  if (!narrowed) {
    refuse(key, invalid_value(*value, "a finite f32"));
    return 0.0f;
  }
  return *narrowed;
}

double ArgReader::f64(const char* key) {
  const json* value = find(key, false);
  if (!value) return 0.0;
  if (!value->is_number()) {
    refuse(key, invalid_type(*value, "f64"));
    return 0.0;
  }
  return value->get<double>();
}

uint32_t ArgReader::u32(const char* key) {
  const json* value = find(key, false);
  if (!value) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The library holds non-negative integers as unsigned and negative ones as signed, so both kinds
  // are checked against the range.
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
  } else if (value->is_number_integer()) {
    const int64_t n = value->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) return static_cast<uint32_t>(n);
  } else {
    // Strings, booleans, null and numbers written with a fraction or an
    // exponent (also 30.0) are of the wrong type.
    refuse(key, invalid_type(*value, "u32"));
    return 0;
  }
  // Reached only for an integer outside the range, e.g. -1 or 4294967296.
  refuse(key, invalid_value(*value, "u32"));
  return 0;
}

std::optional<uint32_t> ArgReader::optional_u32(const char* key) {
  const json* value = find(key, true);
  // A present null counts as absent. Any other value is read again through u32, which repeats the
  // lookup and records its own error.
  if (!value || value->is_null()) return std::nullopt;
  const uint32_t n = u32(key);
  // u32 answers 0 on refusal, so only the error tells a refused argument from a real 0.
  if (error_) return std::nullopt;
  return n;
}

std::string ArgReader::text(const char* key) {
  const json* value = find(key, false);
  if (!value) return {};
  if (!value->is_string()) {
    refuse(key, invalid_type(*value, "a string"));
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(const char* key) {
  const json* value = find(key, true);
  if (!value || value->is_null()) return std::nullopt;
  // A present non-string, such as 5, is refused by text with a type error.
  return text(key);
}

}  // namespace vostrel
