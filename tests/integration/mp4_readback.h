#pragma once

// Reads an MP4 file back with libavformat/libavcodec: what its streams
// declare, and what they decode to.

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel::readback {

struct VideoTrack {
  bool present = false;
  int codec_id = 0;
  int profile = 0;
  int width = 0;
  int height = 0;
  int avg_rate_num = 0;
  int avg_rate_den = 0;
  int field_order = 0;
  int sar_num = 0;
  int sar_den = 0;
  double duration = 0;  // seconds
  int64_t bytes = 0;    // sum of packet sizes
  int decoded_frames = 0;
  std::vector<double> frame_times;  // seconds, in presentation order
  // Mean Y, U, V of a block at a quarter of the width and height of each
  // decoded 4:2:0 picture (away from the pointer, which starts at the
  // centre), in the order of frame_times.
  struct Colour {
    double y = 0, u = 0, v = 0;
  };
  std::vector<Colour> probe_colours;
};

struct AudioTrack {
  bool present = false;
  int codec_id = 0;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0;
  int64_t bit_rate = 0;
  double first_sample_time = 0;  // seconds, of the first decoded sample
  std::vector<float> left;       // decoded left channel from first_sample_time on
};

struct Mp4File {
  std::string error;  // empty when the file opened and decoded
  int video_streams = 0;
  int audio_streams = 0;
  VideoTrack video;
  AudioTrack audio;
};

Mp4File read_mp4(const std::string& path);

// Every packet as libavformat reads it, in file order, and a CRC of its data.
struct Packet {
  int stream = 0;
  int64_t pts = 0, dts = 0;
  int size = 0;
  bool key = false;
  uint32_t crc = 0;
  bool operator==(const Packet&) const = default;
};
std::vector<Packet> read_packets(const std::string& path);

// The types of the boxes at the top level of the file, in order ("?" for a
// box that overruns the file, which ends the list).
std::vector<std::string> top_level_boxes(const std::string& path);

// What other readers make of the file: the command-line tools' view.
struct ToolReadings {
  std::string ffmpeg_errors;     // ffmpeg -v error -i F -f null -: empty when it plays cleanly
  double ffprobe_duration = -1;  // the format's duration, -1 when ffprobe fails
  double gst_duration = -1;      // gst-discoverer-1.0's, -1 when it fails
  int gst_video_frames = -1;     // frames GStreamer decoded, -1 when playback fails
  bool gst_played = false;       // both tracks decoded to the end without an error
  bool seek_ok = false;          // ffmpeg -ss (seek_to) -i F -frames:v 1 decoded a frame
};
ToolReadings read_with_tools(const std::string& path, double seek_to);

// Share of the signal's energy at `frequency` (Goertzel) in samples [begin, end).
double tone_share(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                  double sample_rate = 48000);
// Fraction of the 20 ms windows in [begin, end) whose energy lies mostly at
// `frequency`; robust against the gaps a loaded machine leaves.
double tone_window_fraction(const std::vector<float>& samples, size_t begin, size_t end, double frequency);
double rms(const std::vector<float>& samples, size_t begin, size_t end);

}  // namespace vostrel::readback
