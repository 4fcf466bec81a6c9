/*
 * Wraps FFmpeg's aac encoder. The calls must come in this order: open, then set_input, then append
 * or append_silence, then flush. open configures 48 kHz stereo planar float and adds the stream to
 * the muxer. set_input allocates one frame that is reused for every encode. The append calls
 * buffer interleaved samples in pending_ and encode each full frame by splitting it into two
 * planes. flush encodes the remainder, signals end of stream and drains. Every packet is handed to
 * the muxer in drain. Most paths keep the first failure and carry on with the remaining work.
 */
#include "platform/linux/ffmpeg/aac_encoder.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vostrel {

using ffmpeg::av_error;
using ffmpeg::encoder_error;
using ffmpeg::invalid;

SinkStatus AacEncoder::open(const AudioOutputType& type, Mp4Muxer& muxer) {
  if (type.sample_rate != 48000 || type.channels != 2) return fail(invalid("unsupported audio output type"));
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return fail(av_error(AVERROR_ENCODER_NOT_FOUND, "aac encoder not found"));
  packet_.reset(av_packet_alloc());
  if (!packet_) return fail(av_error(AVERROR(ENOMEM)));
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) return fail(av_error(AVERROR(ENOMEM)));
  AVCodecContext* c = context_.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(type.sample_rate);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(type.channels));
  // Bytes per second become bits per second; 24000 becomes 192000.
  c->bit_rate = int64_t{type.avg_bytes_per_second} * 8;
  // With a time base of one sample, pts values count samples per channel, as encoded_ does.
  c->time_base = AVRational{1, c->sample_rate};
  // This must be set before avcodec_open2 so that the codec configuration goes into the stream
  // header rather than into packets.
  if (muxer.wants_global_header()) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) return fail(av_error(err));

  auto stream = muxer.add_audio_stream(*c);
  if (!stream) return fail(stream.take_error());
  muxer_ = &muxer;
  stream_ = *stream;
  return {};
}

SinkStatus AacEncoder::set_input(const AudioInputType& type) {
  if (!context_) return fail(invalid("no audio stream"));
  if (type.sample_rate != static_cast<uint32_t>(context_->sample_rate) || type.channels != 2 ||
      type.bits_per_sample != 32) {
    return fail(invalid("unsupported audio input type"));
  }
  frame_.reset(av_frame_alloc());
  if (!frame_) return fail(av_error(AVERROR(ENOMEM)));
  // The encoder's frame size is known only after opening; 1024 is the fallback when it reports 0.
  frame_size_ = context_->frame_size > 0 ? context_->frame_size : 1024;
  frame_->format = context_->sample_fmt;
  frame_->sample_rate = context_->sample_rate;
  frame_->nb_samples = frame_size_;
  if (int err = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout); err < 0) {
    return fail(av_error(err));
  }
  if (int err = av_frame_get_buffer(frame_.get(), 0); err < 0) return fail(av_error(err));
  // Reserves room for eight frames of interleaved stereo, which is 16384 floats at 1024.
  pending_.reserve(static_cast<size_t>(frame_size_) * 2 * 8);
  return {};
}

SinkStatus AacEncoder::append(std::span<const float> interleaved) {
  pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
  return encode_full_frames();
}

SinkStatus AacEncoder::append_silence(int64_t frames) {
  SinkStatus result = {};
  while (frames > 0) {
    // Silence goes in one frame at a time so that pending_ stays bounded. For example, 2500 frames
    // at size 1024 are added as 1024, 1024, then 452, and full frames are encoded after each step.
    int64_t chunk = std::min<int64_t>(frames, frame_size_);
    pending_.insert(pending_.end(), static_cast<size_t>(chunk) * 2, 0.0f);
    frames -= chunk;
    if (SinkStatus s = encode_full_frames(); !s && result.ok()) result = std::move(s);
  }
  return result;
}

SinkStatus AacEncoder::flush() {
  SinkStatus first = encode_full_frames();
  auto keep = [&first](SinkStatus s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  keep(encode_last_frame());
  if (int err = avcodec_send_frame(context_.get(), nullptr); err < 0)
    keep(fail(encoder_error(*context_, err)));
  keep(drain());
  return first;
}

SinkStatus AacEncoder::encode_frame(const float* interleaved, int count) {
  // Gives the frame its own buffer if the previous one is still shared, so earlier audio is not
  // overwritten.
  if (int err = av_frame_make_writable(frame_.get()); err < 0) return fail(av_error(err));
  float* left = reinterpret_cast<float*>(frame_->data[0]);
  float* right = reinterpret_cast<float*>(frame_->data[1]);
  for (int i = 0; i < count; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
  // A short last frame sends fewer samples; the full size is restored after sending.
  frame_->nb_samples = count;
  frame_->pts = encoded_;
  encoded_ += count;
  int err = avcodec_send_frame(context_.get(), frame_.get());
  frame_->nb_samples = frame_size_;
  // Drains even when sending failed, so packets already produced still reach the muxer; the send
  // error wins.
  SinkStatus drained = drain();
  if (err < 0) return fail(encoder_error(*context_, err));
  return drained;
}

SinkStatus AacEncoder::encode_full_frames() {
  SinkStatus result = {};
  const size_t frame_values = static_cast<size_t>(frame_size_) * 2;
  size_t offset = 0;
  // For example, 5000 floats at frame size 1024 encode two frames (4096 values), and the erase
  // leaves 904.
  while (pending_.size() - offset >= frame_values) {
    SinkStatus s = encode_frame(pending_.data() + offset, frame_size_);
    if (!s && result.ok()) result = std::move(s);
    offset += frame_values;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return result;
}

SinkStatus AacEncoder::encode_last_frame() {
  if (pending_.empty()) return {};
  int count = static_cast<int>(pending_.size() / 2);
  // Encoders that cannot take a short last frame get it zero-padded to full size; for example, 300
  // frames become 1024.
  if (!(context_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
    pending_.resize(static_cast<size_t>(frame_size_) * 2, 0.0f);
    count = frame_size_;
  }
  SinkStatus s = encode_frame(pending_.data(), count);
  pending_.clear();
  return s;
}

SinkStatus AacEncoder::drain() {
  SinkStatus result = {};
  for (;;) {
    int err = avcodec_receive_packet(context_.get(), packet_.get());
    // EAGAIN means the encoder needs more input, and EOF follows the end-of-stream signal. Both
    // end the loop without error.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) return fail(encoder_error(*context_, err));
    if (SinkStatus s = muxer_->write(*packet_, *context_, *stream_); !s && result.ok()) result = std::move(s);
  }
  return result;
}

}  // namespace vostrel
