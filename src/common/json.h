#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vostrel {

using json = nlohmann::json;
// Where key order is part of an answer (MonitorInfo, AnnotationSnapshot …).
using ordered_json = nlohmann::ordered_json;

// JSON text that never throws: invalid UTF-8 is replaced by U+FFFD.
template <typename J>
std::string dump_json(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON text with only ASCII characters, for literals put into page scripts.
template <typename J>
std::string dump_json_ascii(const J& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace vostrel
