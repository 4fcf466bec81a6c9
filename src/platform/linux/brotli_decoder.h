#pragma once

// Decoding of one complete Brotli stream (RFC 7932) with libbrotlidec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vostrel {

// The decoded bytes, or nothing when the stream is damaged, ends early, is
// followed by further bytes, or decodes to more than `limit` bytes.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream,
                                                  size_t limit = size_t{256} << 20);

}  // namespace vostrel
