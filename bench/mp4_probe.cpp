// Reads a recording back for the recording benchmark and prints, one
// key=value per line: frames written, frames whose number could be read,
// distinct frame numbers, screen frames missed after the first second, the
// video and audio durations and how much shorter the audio is.
//
//   mp4_probe FILE [--screen-fps 60] [--fps REQUESTED] [--codes]
//
// --codes also lists each decoded frame's time and number.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame_code.h"

namespace {

// Tracks the earliest pts and the latest pts plus duration over one stream's packets, counting
// only packets that carry a pts; while packets is 0, first and end keep their extreme start
// values, so readers check packets first. Example: pts 0, 512 and 1024, each lasting 512, give
// first 0, end 1536 and packets 3.
struct Span {
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();
  int64_t packets = 0;

  void add(const AVPacket& packet) {
    // A packet without pts is neither counted nor timed, so frames_written leaves it out.
    if (packet.pts == AV_NOPTS_VALUE) return;
    first = std::min(first, packet.pts);
    // With zero durations, end is just the largest pts, which is why main later widens the video
    // end from the track duration.
    end = std::max(end, packet.pts + packet.duration);
    ++packets;
  }
};

// Converts stream ticks to seconds, e.g. ts 30720 in base 1/15360 gives 2.0.
double seconds(int64_t ts, AVRational base) {
  return static_cast<double>(ts) * av_q2d(base);
}

// One decoded frame: its presentation time in seconds, and its number, which when empty makes the
// frame count as unreadable.
struct Decoded {
  double time = 0;
  std::optional<uint32_t> code;
};

// Prints the label and libav's text for the error code, then returns 1 so main can return the call
// directly.
int fail(const char* what, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  std::fprintf(stderr, "mp4_probe: %s: %s\n", what, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mp4_probe FILE [--screen-fps N] [--fps N] [--codes]\n");
    return 2;
  }
  const char* path = argv[1];
  double screen_fps = 60;
  double requested_fps = 0;
  bool list_codes = false;
  // Unknown flags are ignored, and a value flag given as the last argument keeps its default; atof
  // of a non-number gives 0, which for --fps means the file's average is used.
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--screen-fps" && i + 1 < argc) screen_fps = std::atof(argv[++i]);
    if (flag == "--fps" && i + 1 < argc) requested_fps = std::atof(argv[++i]);
    if (flag == "--codes") list_codes = true;
  }

  AVFormatContext* format = nullptr;
  if (int error = avformat_open_input(&format, path, nullptr, nullptr); error < 0) return fail("open", error);
  if (int error = avformat_find_stream_info(format, nullptr); error < 0) return fail("stream info", error);
  const int video_index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // A negative audio index only means no audio stream; the audio values then stay 0 below.
  const int audio_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (video_index < 0) return fail("video stream", video_index);

  AVStream* video = format->streams[video_index];
  const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, video->codecpar);
  // Zero lets libavcodec pick the thread count itself.
  decoder->thread_count = 0;
  if (int error = avcodec_open2(decoder, codec, nullptr); error < 0) return fail("decoder", error);

  Span video_span;
  Span audio_span;
  std::vector<Decoded> decoded;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Drains every frame the decoder has ready, reading the number from the first plane with its row
  // stride; a frame without a timestamp is placed at time 0, and unref lets the same AVFrame be
  // reused.
  auto receive_frames = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      const int64_t ts = frame->best_effort_timestamp;
      decoded.push_back(
          {ts == AV_NOPTS_VALUE ? 0.0 : seconds(ts, video->time_base),
           vostrel::bench::read_frame_code(frame->data[0], static_cast<size_t>(frame->linesize[0]),
                                           frame->width, frame->height)});
      av_frame_unref(frame);
    }
  };
  // Video packets feed both the span and the decoder, while audio packets only feed their span,
  // since audio is timed and never decoded.
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == video_index) {
      video_span.add(*packet);
      if (avcodec_send_packet(decoder, packet) == 0) receive_frames();
    } else if (packet->stream_index == audio_index) {
      audio_span.add(*packet);
    }
    av_packet_unref(packet);
  }
  // A null packet puts the decoder into draining mode so it releases the frames it still holds
  // back; without it the last frames would be missing.
  avcodec_send_packet(decoder, nullptr);
  receive_frames();

  // Sorting by presentation time makes neighbours in the loop below consecutive on screen; frames
  // with equal times may come out in either order.
  std::sort(decoded.begin(), decoded.end(),
            [](const Decoded& a, const Decoded& b) { return a.time < b.time; });
  if (list_codes) {
    for (const Decoded& d : decoded) {
      // -1 marks a frame whose number could not be read.
      std::printf("frame %.4f %lld\n", d.time, d.code ? static_cast<long long>(*d.code) : -1LL);
    }
  }
  // A number that appears several times counts once here.
  std::set<uint32_t> distinct;
  int64_t unreadable = 0;
  for (const Decoded& d : decoded) {
    if (d.code) {
      distinct.insert(*d.code);
    } else {
      ++unreadable;
    }
  }
  // Screen frames missed after the first second: steps between consecutive
  // readable numbers beyond what the frame rate explains (2 at 30 fps of a
  // 60 Hz screen). The rate is the requested one when given, else the
  // file's average.
  const double video_start = video_span.packets ? seconds(video_span.first, video->time_base) : 0;
  // The demuxer leaves packet durations 0 for some files; the track's own
  // duration then holds how long the last frame stays up.
  double video_end = video_span.packets ? seconds(video_span.end, video->time_base) : 0;
  // A missing start_time counts as 0. Example: last pts 9.9 s with duration 0 gives an end of 9.9,
  // and a track starting at 0 and lasting 10.0 raises it to 10.0.
  if (video_span.packets && video->duration != AV_NOPTS_VALUE && video->duration > 0) {
    const int64_t track_start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
    video_end = std::max(video_end, seconds(track_start + video->duration, video->time_base));
  }
  // Example: 600 packets over 10 s give 60; an empty or zero-length span gives 0.
  const double recorded_fps =
      video_end > video_start ? static_cast<double>(video_span.packets) / (video_end - video_start) : 0;
  const double step_fps = requested_fps > 0 ? requested_fps : recorded_fps;
  // Example: a 60 Hz screen at 30 fps gives 2 and at 60 fps gives 1; faster rates are held at 1,
  // and with no rate at all the step is 1.
  const double expected_step = step_fps > 0 ? std::max(1.0, std::round(screen_fps / step_fps)) : 1;
  int64_t missed_after_1s = 0;
  int64_t repeated_after_1s = 0;
  std::optional<uint32_t> previous;
  for (const Decoded& d : decoded) {
    if (!d.code) continue;
    // Frames in the first second are only remembered, so the first step compared afterwards starts
    // from the last number read before the cutoff.
    if (previous && d.time >= video_start + 1.0) {
      const double step = static_cast<double>(*d.code) - static_cast<double>(*previous);
      // An equal or lower number than the previous one counts as a repeat.
      if (step <= 0) {
        ++repeated_after_1s;
      } else if (step > expected_step) {
        // Example: with expected step 2, a step of 6 gives round(3) minus 1, so 2 missed, and a
        // step of 3 gives round(1.5) minus 1, so 1 missed.
        missed_after_1s += static_cast<int64_t>(std::llround(step / expected_step)) - 1;
      }
    }
    previous = d.code;
  }

  double audio_start = 0;
  double audio_end = 0;
  // Audio start and end stay 0 without an audio stream or without timed audio packets.
  if (audio_index >= 0 && audio_span.packets) {
    const AVRational base = format->streams[audio_index]->time_base;
    // The encoder's priming samples before 0 are no sound.
    audio_start = std::max(0.0, seconds(audio_span.first, base));
    audio_end = seconds(audio_span.end, base);
  }
  const double video_duration = video_end - video_start;
  const double audio_duration = audio_end - audio_start;

  std::printf("file=%s\n", path);
  std::printf("width=%d\nheight=%d\n", video->codecpar->width, video->codecpar->height);
  // avcodec_profile_name returns null for a profile it does not know, which prints as "?".
  std::printf("profile=%s\n", avcodec_profile_name(video->codecpar->codec_id, video->codecpar->profile)
                                  ? avcodec_profile_name(video->codecpar->codec_id, video->codecpar->profile)
                                  : "?");
  std::printf("average_fps=%.3f\n", recorded_fps);
  std::printf("video_bitrate=%lld\n", static_cast<long long>(video->codecpar->bit_rate));
  std::printf("frames_written=%lld\n", static_cast<long long>(video_span.packets));
  std::printf("frames_decoded=%zu\n", decoded.size());
  std::printf("frames_unreadable=%lld\n", static_cast<long long>(unreadable));
  std::printf("distinct_frames=%zu\n", distinct.size());
  std::printf("screen_frames_missed_after_1s=%lld\n", static_cast<long long>(missed_after_1s));
  std::printf("repeated_frames_after_1s=%lld\n", static_cast<long long>(repeated_after_1s));
  std::printf("video_start=%.4f\nvideo_duration=%.4f\n", video_start, video_duration);
  std::printf("audio_start=%.4f\naudio_duration=%.4f\n", audio_start, audio_duration);
  // Positive means the audio is shorter; without audio the whole video duration counts as missing.
  std::printf("audio_shortfall=%.4f\n", audio_index >= 0 ? video_duration - audio_duration : video_duration);
  // Example: a video end of 10.0 and an audio end of 9.8 give 0.2.
  std::printf("audio_end_gap=%.4f\n", audio_index >= 0 ? video_end - audio_end : video_end);

  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return 0;
}
