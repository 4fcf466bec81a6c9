#include "platform/linux/ffmpeg/mp4_muxer.h"

#include <memory>
#include <string>

#include "platform/linux/ffmpeg/sink_time.h"

namespace vostrel {

using ffmpeg::av_error;

Result<Mp4Muxer, PlatformError> Mp4Muxer::open(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  int err = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  if (err < 0 || !raw) return fail(av_error(err < 0 ? err : AVERROR(ENOMEM)));
  ffmpeg::OutputContext output(raw);
  // "file:" keeps a colon in the path from being read as a protocol.
  const std::string url = "file:" + path.string();
  err = avio_open(&output->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (err < 0) return fail(av_error(err));
  return Mp4Muxer(std::move(output));
}

bool Mp4Muxer::wants_global_header() const {
  return output_->oformat->flags & AVFMT_GLOBALHEADER;
}

Result<AVStream*, PlatformError> Mp4Muxer::add_video_stream(const AVCodecContext& codec) {
  AVStream* stream = avformat_new_stream(output_.get(), nullptr);
  if (!stream) return fail(av_error(AVERROR(ENOMEM)));
  stream->time_base = kTimeBase100ns;
  stream->avg_frame_rate = codec.framerate;
  stream->sample_aspect_ratio = codec.sample_aspect_ratio;
  if (int err = avcodec_parameters_from_context(stream->codecpar, &codec); err < 0)
    return fail(av_error(err));
  return stream;
}

Result<AVStream*, PlatformError> Mp4Muxer::add_audio_stream(const AVCodecContext& codec) {
  AVStream* stream = avformat_new_stream(output_.get(), nullptr);
  if (!stream) return fail(av_error(AVERROR(ENOMEM)));
  stream->time_base = codec.time_base;
  if (int err = avcodec_parameters_from_context(stream->codecpar, &codec); err < 0)
    return fail(av_error(err));
  return stream;
}

SinkStatus Mp4Muxer::begin(int video_timescale) {
  AVDictionary* raw = nullptr;
  av_dict_set_int(&raw, "video_track_timescale", video_timescale, 0);
  // Fragmented: the index of the first fragment, then one fragment per
  // keyframe (about a second), each complete on disk once written. A
  // recording cut off (killed, disk full, power lost) plays up to its
  // last fragment; finish adds the random-access index at the end.
  av_dict_set(&raw, "movflags", "frag_keyframe+delay_moov+default_base_moof", 0);
  // Each fragment goes to the file when it is cut, not when the I/O buffer
  // fills (a still screen fills it only every few seconds).
  output_->flush_packets = 1;
  std::unique_ptr<AVDictionary, ffmpeg::DictionaryDeleter> muxer_options(raw);
  AVDictionary* opts = muxer_options.release();
  int err = avformat_write_header(output_.get(), &opts);
  muxer_options.reset(opts);
  if (err >= 0 && output_->pb && avio_tell(output_->pb) == 0) {
    // The header waits for the first fragment: one byte (overwritten by the
    // header later) shows now whether the file takes anything at all.
    avio_w8(output_->pb, 0);
    avio_flush(output_->pb);
    if (output_->pb->error >= 0) avio_seek(output_->pb, 0, SEEK_SET);
  }
  if (err >= 0 && output_->pb) {
    avio_flush(output_->pb);
    if (output_->pb->error < 0) err = output_->pb->error;
  }
  if (err < 0) return fail(av_error(err));
  return {};
}

SinkStatus Mp4Muxer::write(AVPacket& packet, const AVCodecContext& codec, const AVStream& stream) {
  packet.stream_index = stream.index;
  av_packet_rescale_ts(&packet, codec.time_base, stream.time_base);
  int err = av_interleaved_write_frame(output_.get(), &packet);
  av_packet_unref(&packet);
  if (err < 0) return fail(av_error(err));
  return {};
}

SinkStatus Mp4Muxer::finish() {
  SinkStatus first = {};
  auto keep = [&first](SinkStatus s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  if (int err = av_write_trailer(output_.get()); err < 0) keep(fail(av_error(err)));
  if (output_->pb) {
    avio_flush(output_->pb);
    if (output_->pb->error < 0) keep(fail(av_error(output_->pb->error)));
  }
  if (int err = output_.close(); err < 0) keep(fail(av_error(err)));
  return first;
}

}  // namespace vostrel
