/*
 * Decodes one complete Brotli stream into memory with libbrotlidec. The whole input is handed to
 * the decoder at once, and output is drained through a fixed 16 KiB buffer until the decoder
 * reports success or a failure.
 */
#include "platform/linux/brotli_decoder.h"

#include <brotli/decode.h>

#include <memory>

namespace vostrel {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream, size_t limit) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<uint8_t> out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t chunk[16384];
  for (;;) {
    size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    size_t produced = sizeof chunk - available_out;
    // out.size() never exceeds limit, so the subtraction cannot wrap. For example, with limit 100,
    // 90 bytes kept and 16 produced, 16 > 10 rejects the stream.
    if (produced > limit - out.size()) return std::nullopt;
    out.insert(out.end(), chunk, chunk + produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The chunk filled up. Loop again with an empty chunk; next_in and available_in carry the
        // unread input forward.
        continue;
      // All input was supplied in the first call, so a request for more means the stream ends
      // early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace vostrel
