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

// Share of the signal's energy at `frequency` (Goertzel) in samples [begin, end).
double tone_share(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                  double sample_rate = 48000);
// Fraction of the 20 ms windows in [begin, end) whose energy lies mostly at
// `frequency`; robust against the gaps a loaded machine leaves.
double tone_window_fraction(const std::vector<float>& samples, size_t begin, size_t end, double frequency);
double rms(const std::vector<float>& samples, size_t begin, size_t end);

}  // namespace vostrel::readback
