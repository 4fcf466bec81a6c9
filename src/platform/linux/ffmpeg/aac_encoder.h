#pragma once

// The AAC encoder (FFmpeg's own): interleaved float samples in, planar
// frames of the encoder's size out, packets to the muxer.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/mp4_muxer.h"
#include "platform/media_sink.h"

namespace vostrel {

class AacEncoder {
 public:
  // Opens the encoder for `type` and adds its stream to `muxer`.
  SinkStatus open(const AudioOutputType& type, Mp4Muxer& muxer);
  bool has_stream() const { return stream_ != nullptr; }
  // Takes `type` as the input (48 kHz stereo 32-bit float, as the output).
  SinkStatus set_input(const AudioInputType& type);
  bool ready() const { return frame_ != nullptr; }
  int sample_rate() const { return context_->sample_rate; }

  // Appends samples (interleaved stereo) and encodes every full frame.
  SinkStatus append(std::span<const float> interleaved);
  // Appends `frames` of silence (none when not positive).
  SinkStatus append_silence(int64_t frames);
  // Encodes what is left, the last frame short or padded, and flushes the encoder.
  SinkStatus flush();

 private:
  SinkStatus encode_frame(const float* interleaved, int count);
  SinkStatus encode_full_frames();
  SinkStatus encode_last_frame();
  SinkStatus drain();

  ffmpeg::CodecContextPtr context_;
  ffmpeg::PacketPtr packet_;
  ffmpeg::FramePtr frame_;
  Mp4Muxer* muxer_ = nullptr;
  AVStream* stream_ = nullptr;
  int frame_size_ = 1024;
  std::vector<float> pending_;  // interleaved samples not yet encoded
  int64_t encoded_ = 0;         // samples per channel sent to the encoder
};

}  // namespace vostrel
