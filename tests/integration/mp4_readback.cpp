/*
 * Reads an MP4 back for integration tests. read_mp4 opens it with libavformat, records what each
 * video and audio stream declares, then sends every demuxed packet to one decoder per track and
 * collects frame times, probe colours and the left audio channel. read_packets and top_level_boxes
 * inspect the container without decoding: read_packets gives each packet's timing and a CRC of its
 * data, and top_level_boxes walks the box headers in the raw bytes. tone_share,
 * tone_window_fraction and rms measure the collected samples, and read_with_tools runs the ffmpeg,
 * ffprobe and GStreamer command-line tools and parses their output.
 */
#include "mp4_readback.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>

namespace vostrel::readback {
namespace {

// Owns one codec context, and the destructor frees it, so a context allocated by an open that then
// failed is still released.
struct Decoder {
  AVCodecContext* context = nullptr;
  ~Decoder() { avcodec_free_context(&context); }
  bool open(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return false;
    context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    // Gives the decoder the stream's time base, so best_effort_timestamp comes out in the same
    // units that take_frames converts with st->time_base.
    context->pkt_timebase = stream->time_base;
    // False when no decoder exists for the codec or when avcodec_open2 fails; read_mp4 records
    // either case as an error.
    return avcodec_open2(context, codec, nullptr) >= 0;
  }
};

// Mean of a 16 × 16 luma block (8 × 8 chroma) at a quarter of the picture.
VideoTrack::Colour probe_colour(const AVFrame* frame) {
  VideoTrack::Colour c;
  // Any other pixel format gives an all-zero Colour, because the plane offsets below assume 4:2:0.
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return c;
  auto mean = [&](int plane, int x0, int y0, int side) {
    double sum = 0;
    for (int y = y0; y < y0 + side; ++y) {
      const uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = x0; x < x0 + side; ++x) sum += row[x];
    }
    return sum / (side * side);
  };
  // The `& ~1` rounds the corner down to an even position, so halving it lands the chroma block on
  // the same area. For example, a width of 1278 gives 319, which becomes 318, and the chroma x is
  // then 159.
  const int cx = frame->width / 4 & ~1, cy = frame->height / 4 & ~1;
  c.y = mean(0, cx, cy, 16);
  c.u = mean(1, cx / 2, cy / 2, 8);
  c.v = mean(2, cx / 2, cy / 2, 8);
  return c;
}

}  // namespace

Mp4File read_mp4(const std::string& path) {
  Mp4File file;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    file.error = "cannot open";
    return file;
  }
  // From here on, owner closes the format context on every return path, including the error
  // returns.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) {
    file.error = "no stream info";
    return file;
  }
  int video_index = -1;
  int audio_index = -1;
  Decoder video_decoder;
  Decoder audio_decoder;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    const AVCodecParameters* par = st->codecpar;
    // The presented length: in a fragmented file the track's length also
    // counts the encoder's priming samples before time 0, which the edit
    // list hides from playback.
    int64_t ticks = st->duration == AV_NOPTS_VALUE ? 0 : st->duration;
    // A negative start time shortens the length. For example, 49024 ticks with a start of -1024 at
    // 1/48000 leaves 48000 ticks, which is 1.0 s.
    if (st->start_time != AV_NOPTS_VALUE && st->start_time < 0) ticks += st->start_time;
    double duration = ticks * av_q2d(st->time_base);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++file.video_streams;
      // With several video streams, the last one is decoded; video_streams counts them all.
      video_index = static_cast<int>(i);
      VideoTrack& v = file.video;
      v.present = true;
      v.codec_id = par->codec_id;
      v.profile = par->profile;
      v.width = par->width;
      v.height = par->height;
      v.avg_rate_num = st->avg_frame_rate.num;
      v.avg_rate_den = st->avg_frame_rate.den;
      v.field_order = par->field_order;
      v.sar_num = par->sample_aspect_ratio.num;
      v.sar_den = par->sample_aspect_ratio.den;
      v.duration = duration;
      // A missing decoder is only recorded here, so the loop still fills in the other track's
      // declared fields before the early return below.
      if (!video_decoder.open(st)) file.error = "no video decoder";
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++file.audio_streams;
      audio_index = static_cast<int>(i);
      AudioTrack& a = file.audio;
      a.present = true;
      a.codec_id = par->codec_id;
      a.sample_rate = par->sample_rate;
      a.channels = par->ch_layout.nb_channels;
      a.duration = duration;
      a.bit_rate = par->bit_rate;
      if (!audio_decoder.open(st)) file.error = "no audio decoder";
    }
  }
  // On any error, no packet is decoded, but the declared fields above are already filled.
  if (!file.error.empty()) return file;

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool first_audio = true;
  // Drains every frame the decoder has ready. It is called after each packet and once more after
  // the flush.
  auto take_frames = [&](Decoder& decoder, int index) {
    while (avcodec_receive_frame(decoder.context, frame) >= 0) {
      const AVStream* st = format->streams[index];
      double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                     ? 0
                     : frame->best_effort_timestamp * av_q2d(st->time_base);
      if (index == video_index) {
        ++file.video.decoded_frames;
        file.video.frame_times.push_back(t);
        file.video.probe_colours.push_back(probe_colour(frame));
      } else {
        // Samples before time 0 (the encoder's priming, which a fragmented
        // file keeps at negative times) are not played.
        int skip = 0;
        if (t < 0) {
          // The skip is the number of samples before 0, capped at the frame size. For example, t =
          // -0.0213 s at 48000 Hz gives lround(1022.4) = 1022 of 1024 samples, which moves t to
          // about 0.
          skip = std::min(frame->nb_samples, static_cast<int>(std::lround(-t * frame->sample_rate)));
          t += static_cast<double>(skip) / frame->sample_rate;
        }
        // A frame that lies wholly before 0 is dropped, so first_sample_time comes from the first
        // frame that keeps any samples.
        if (skip == frame->nb_samples) {
          av_frame_unref(frame);
          continue;
        }
        if (first_audio) file.audio.first_sample_time = t;
        first_audio = false;
        // Channel 0 is read as 32-bit floats, so the decoder must output a planar float format.
        // The skip moves the start past the priming samples.
        const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        file.audio.left.insert(file.audio.left.end(), left + skip, left + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == video_index) {
      // Counts every demuxed video packet before it is decoded.
      file.video.bytes += packet->size;
      // Each packet is followed at once by a drain, so decoded frames do not pile up inside the
      // decoder.
      avcodec_send_packet(video_decoder.context, packet);
      take_frames(video_decoder, video_index);
    } else if (packet->stream_index == audio_index) {
      avcodec_send_packet(audio_decoder.context, packet);
      take_frames(audio_decoder, audio_index);
    }
    av_packet_unref(packet);
  }
  if (video_index >= 0) {
    // A null packet puts the decoder into draining mode, so the frames it held back for reordering
    // or delay come out in this last take_frames.
    avcodec_send_packet(video_decoder.context, nullptr);
    take_frames(video_decoder, video_index);
  }
  if (audio_index >= 0) {
    avcodec_send_packet(audio_decoder.context, nullptr);
    take_frames(audio_decoder, audio_index);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  return file;
}

double tone_share(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                  double sample_rate) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0;
  // Goertzel: w is the target frequency's phase step per sample. After the loop, s1 and s2 yield
  // |X(f)|² for that single frequency.
  const double w = 2 * M_PI * frequency / sample_rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = begin; i < end; ++i) {
    double s = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(samples[i]) * samples[i];
  }
  const double n = double(end - begin);
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(f)|^2
  if (energy <= 0) return 0;
  // For a pure tone of amplitude A at the frequency, |X|² ≈ (nA/2)² and energy ≈ nA²/2, so the
  // ratio is about 1. Silence returns 0 through the energy check above.
  return 2 * power / (n * energy);  // a pure tone gives about 1
}

double tone_window_fraction(const std::vector<float>& samples, size_t begin, size_t end, double frequency) {
  // 960 samples are 20 ms at the default 48000 Hz that tone_share uses.
  constexpr size_t kWindow = 960;
  size_t windows = 0, toned = 0;
  // Only whole windows count. For example, begin 0 and end 2000 give windows at 0 and 960, and the
  // window at 1920 would pass 2000.
  for (size_t at = begin; at + kWindow <= std::min(end, samples.size()); at += kWindow) {
    ++windows;
    // A window counts as toned when more than 80% of its energy lies at the frequency.
    if (tone_share(samples, at, at + kWindow, frequency) > 0.8) ++toned;
  }
  return windows ? double(toned) / double(windows) : 0;
}

double rms(const std::vector<float>& samples, size_t begin, size_t end) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0;
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
  // Square root of the mean square over the clamped range; an empty range returns 0 above.
  return std::sqrt(sum / double(end - begin));
}

std::vector<Packet> read_packets(const std::string& path) {
  std::vector<Packet> packets;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return packets;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  // A CRC-32 (IEEE) of each payload, starting from 0, lets equal Packet vectors show the data is
  // unchanged as well as the timing.
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
  while (av_read_frame(format, packet.get()) >= 0) {
    packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->size,
                       (packet->flags & AV_PKT_FLAG_KEY) != 0,
                       av_crc(table, 0, packet->data, static_cast<size_t>(packet->size))});
    av_packet_unref(packet.get());
  }
  return packets;
}

std::vector<std::string> top_level_boxes(const std::string& path) {
  std::vector<std::string> types;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  uint64_t pos = 0;
  while (pos < size) {
    // Zeroed so that a short read near the end of the file leaves zeros rather than the previous
    // box's bytes.
    std::array<unsigned char, 16> h{};
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char*>(h.data()),
            static_cast<std::streamsize>(std::min<uint64_t>(16, size - pos)));
    // Big-endian 32-bit size. A size of 1 means a 64-bit size follows the type in bytes 8 to 15; a
    // size of 0 means the box runs to the end of the file.
    uint64_t box = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    if (box == 1) {
      box = 0;
      for (int i = 8; i < 16; ++i) box = box << 8 | h[i];
    } else if (box == 0) {
      box = size - pos;
    }
    // A size under 8 cannot cover the box's own header and would stop the position from advancing.
    // A size above what remains overruns the file.
    if (box < 8 || box > size - pos) {
      types.push_back("?");
      break;
    }
    types.emplace_back(reinterpret_cast<const char*>(h.data() + 4), 4);
    pos += box;
  }
  return types;
}

namespace {

// The command's standard output and error, and whether it exited with 0.
std::pair<std::string, bool> run_command(const std::string& command) {
  std::string out;
  // Appending 2>&1 merges standard error into the captured text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", false};
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose returns the wait status; 0 means a normal exit with code 0.
  const int status = ::pclose(pipe);
  return {out, status == 0};
}

std::string quoted(const std::string& path) {
  // Single quotes make the shell take the path as one word.
  return "'" + path + "'";
}

}  // namespace

ToolReadings read_with_tools(const std::string& path, double seek_to) {
  ToolReadings r;
  const std::string f = quoted(path);
  // The null muxer decodes everything and discards it; with -v error, only errors are printed.
  r.ffmpeg_errors = run_command("ffmpeg -nostdin -v error -i " + f + " -f null -").first;
  auto [probe, probed] = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f);
  // atof gives 0 for output that is not a number.
  if (probed) r.ffprobe_duration = std::atof(probe.c_str());
  auto [discovered, found] = run_command("gst-discoverer-1.0 " + f);
  std::smatch m;
  // Parses H:MM:SS.fraction; for example, 0:00:05.020000000 becomes 5.02 s.
  if (found && std::regex_search(discovered, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))")))
    r.gst_duration = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
  // Both tracks decoded; the video sink prints one line per frame it takes.
  auto [played, ok] = run_command(
      "gst-launch-1.0 -v filesrc location=" + f +
      " ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink name=frames silent=false"
      " d.audio_0 ! queue ! aacparse ! avdec_aac ! fakesink");
  // Counts as played only with exit status 0 and no "ERROR" anywhere in the output.
  r.gst_played = ok && played.find("ERROR") == std::string::npos;
  if (ok) {
    r.gst_video_frames = 0;
    // Each "last-message = chain" line from the sink named frames stands for one buffer the video
    // branch delivered.
    for (size_t at = 0; (at = played.find("frames: last-message = chain", at)) != std::string::npos; ++at)
      ++r.gst_video_frames;
  }
  auto [seek_out, seeked] = run_command("ffmpeg -nostdin -v error -ss " + std::to_string(seek_to) + " -i " +
                                        f + " -frames:v 1 -f null - -progress pipe:1");
  // -progress pipe:1 writes key=value lines to standard output; frame=1 shows that a frame was
  // decoded after the seek.
  r.seek_ok = seeked && seek_out.find("frame=1") != std::string::npos;
  return r;
}

}  // namespace vostrel::readback
